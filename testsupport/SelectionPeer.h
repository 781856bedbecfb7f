// Another X client for selection tests: it owns selections and serves them (whole, as STRING
// only, or by INCR in chunks; its TIMESTAMP as it should be or as some programs answer it), and
// reads selections the way an ordinary client does. It runs only
// when the test pumps it, so a test can interleave it with the code under test. Header-only;
// include <gtest/gtest.h> before it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class SelectionPeer {
public:
  enum class Serve { utf8AndString, stringOnly, incr };
  // How TIMESTAMP is answered: the time the selection was taken, the text in its place, 0, or
  // refused.
  enum class Stamp { ownTime, text, zero, refused };

  explicit SelectionPeer(const std::string& displayName) {
    display = XOpenDisplay(displayName.c_str());
    if (!display)
      throw std::runtime_error("cannot open " + displayName);
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    XSync(display, False);
  }
  ~SelectionPeer() {
    if (display)
      XCloseDisplay(display);
  }
  SelectionPeer(const SelectionPeer&) = delete;
  SelectionPeer& operator=(const SelectionPeer&) = delete;

  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  // A server time, from a property change on the peer's window.
  Time now() {
    XChangeProperty(display, window, atom("QIV_TEST_TIME"), XA_STRING, 8, PropModeAppend,
                    nullptr, 0);
    XEvent event;
    XWindowEvent(display, window, PropertyChangeMask, &event);
    return event.xproperty.time;
  }

  // Takes the selection with these bytes (served as they are, whatever they hold).
  void own(Atom selection, const std::string& bytes, Serve how = Serve::utf8AndString) {
    text = bytes;
    serveAs = how;
    ownTime = now();
    XSetSelectionOwner(display, selection, window, ownTime);
    XSync(display, False);
  }

  // Answers the requests that have come; carries INCR transfers on.
  void serve() {
    XSync(display, False);
    // The events read by now, not those a flood brings meanwhile: every client receives a
    // keyboard mapping change, and a flood faster than this client would keep it here for good.
    for (int pending = XPending(display); pending > 0; pending--) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionRequest)
        answer(event.xselectionrequest);
      else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete &&
               incrRequestor && event.xproperty.window == incrRequestor &&
               event.xproperty.atom == incrProperty)
        nextChunk();
    }
    XFlush(display);
  }

  // Whether the window (any client's) has the property.
  bool hasProperty(Window on, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, on, property, 0, 0, False, AnyPropertyType, &type, &format, &n,
                       &after, &data);
    if (data)
      XFree(data);
    return type != None;
  }

  // Sends the window the answer to a conversion, as any client can, whether asked or not.
  void sendSelectionNotify(Window to, Atom selection, Atom target, Atom property, Time time) {
    XEvent event{};
    event.xselection.type = SelectionNotify;
    event.xselection.requestor = to;
    event.xselection.selection = selection;
    event.xselection.target = target;
    event.xselection.property = property;
    event.xselection.time = time;
    XSendEvent(display, to, False, 0, &event);
    XSync(display, False);
  }

  // Answers the oldest request that has come and leaves the others waiting; false when none came.
  bool serveOne() {
    XSync(display, False);
    XEvent event;
    if (!XCheckTypedEvent(display, SelectionRequest, &event))
      return false;
    answer(event.xselectionrequest);
    XFlush(display);
    return true;
  }

  struct Reply {
    Atom property = None;
    Atom type = None;
    int format = 0;
    std::string bytes;  // format 8
    std::vector<unsigned long> items;  // format 32
  };

  // Converts selection to target into the peer's property and waits (pumping pump) for the
  // answer; false on time-out.
  bool convert(Atom selection, Atom target, Atom property, Reply* reply,
               const std::function<void()>& pump, int timeoutMs = 10000) {
    XConvertSelection(display, selection, target, property, window, CurrentTime);
    XFlush(display);
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    XEvent event;
    while (!XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
      if (std::chrono::steady_clock::now() > limit)
        return false;
      pump();
      XSync(display, False);
    }
    reply->property = event.xselection.property;
    if (reply->property != None)
      read(reply->property, reply);
    return true;
  }

  void read(Atom property, Reply* reply) {
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, property, 0, 0x7fffffff / 4, True, AnyPropertyType,
                       &reply->type, &reply->format, &n, &after, &data);
    if (data && reply->format == 8)
      reply->bytes.assign(reinterpret_cast<char*>(data), n);
    if (data && reply->format == 32)
      reply->items.assign(reinterpret_cast<unsigned long*>(data),
                          reinterpret_cast<unsigned long*>(data) + n);
    if (data)
      XFree(data);
  }

  Display* display = nullptr;
  Window window = 0;
  std::string text;
  Serve serveAs = Serve::utf8AndString;
  Stamp stamp = Stamp::ownTime;
  Time ownTime = 0;
  // INCR: the chunk size, the chunks still to send (the empty last one included) and the
  // transfer in progress.
  size_t chunkSize = 4;
  std::vector<std::string> chunks;
  Window incrRequestor = 0;
  Atom incrProperty = None;
  int chunksSent = 0;

private:
  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    Atom property = request.property == None ? request.target : request.property;
    Atom utf8 = atom("UTF8_STRING");
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (request.target == atom("TARGETS")) {
      std::vector<Atom> targets{atom("TARGETS"), atom("TIMESTAMP"), XA_STRING};
      if (serveAs != Serve::stringOnly)
        targets.push_back(utf8);
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(targets.data()), int(targets.size()));
    } else if (request.target == atom("TIMESTAMP") && stamp == Stamp::refused) {
      property = None;
    } else if (request.target == atom("TIMESTAMP") && stamp == Stamp::text) {
      XChangeProperty(display, request.requestor, property, XA_STRING, 8, PropModeReplace, bytes,
                      int(text.size()));
    } else if (request.target == atom("TIMESTAMP")) {
      long time = stamp == Stamp::zero ? 0 : long(ownTime);
      XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&time), 1);
    } else if (serveAs == Serve::incr && (request.target == utf8 || request.target == XA_STRING)) {
      long size = long(text.size());
      XSelectInput(display, request.requestor, PropertyChangeMask);
      XChangeProperty(display, request.requestor, property, atom("INCR"), 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      chunks.clear();
      for (size_t at = 0; at < text.size(); at += chunkSize)
        chunks.push_back(text.substr(at, chunkSize));
      chunks.push_back("");
      incrRequestor = request.requestor;
      incrProperty = property;
      chunksSent = 0;
      incrTarget = request.target;
    } else if (request.target == XA_STRING ||
               (request.target == utf8 && serveAs != Serve::stringOnly)) {
      XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                      bytes, int(text.size()));
    } else {
      property = None;
    }
    reply.xselection.property = property;
    XSendEvent(display, request.requestor, False, 0, &reply);
  }

  void nextChunk() {
    if (chunksSent >= int(chunks.size())) {
      incrRequestor = 0;
      return;
    }
    const std::string& chunk = chunks[size_t(chunksSent++)];
    XChangeProperty(display, incrRequestor, incrProperty, incrTarget, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(chunk.data()), int(chunk.size()));
  }

  Atom incrTarget = None;
};

} // namespace testsupport
