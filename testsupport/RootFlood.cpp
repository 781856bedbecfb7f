/*
 * Floods an X server with changes to one root property from a background thread, and reads memory
 * figures of a process from /proc. The thread sends batches until it is told to stop, adding each
 * to a running count once the server has processed it.
 */
#include "testsupport/RootFlood.h"

#include <X11/Xatom.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testsupport {

RootFlood::RootFlood(const std::string& displayName, const char* property) {
  display = XOpenDisplay(displayName.c_str());
  if (!display)
    throw std::runtime_error("cannot open " + displayName);
  atom = XInternAtom(display, property, False);
  // Started last, since run() uses the display and the atom.
  thread = std::thread([this] { run(); });
}

RootFlood::~RootFlood() {
  // The thread must have ended before its display is closed.
  stop();
  XCloseDisplay(display);
}

void RootFlood::stop() {
  stopping = true;
  // Makes a second stop harmless, as when the destructor follows an explicit call.
  if (thread.joinable())
    thread.join();
}

void RootFlood::run() {
  Window root = DefaultRootWindow(display);
  long value = 0;
  while (!stopping) {
    // A batch, then a round trip: the count is what the server took, and the client's own
    // requests never pile up in its buffers.
    const int batch = 1000;
    for (int i = 0; i < batch; ++i, ++value)
      XChangeProperty(display, root, atom, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&value), 1);
    XSync(display, False);
    done += batch;
  }
}

long long processMemory(pid_t pid, const char* field) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f)
    return -1;
  char line[256];
  long long kb = -1;
  size_t len = strlen(field);
  // The colon check demands the whole name, so "VmS" does not match "VmSize:". A line "VmRSS: 1234
  // kB" returns 1263616 bytes; a field not found gives -1.
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, len) == 0 && line[len] == ':' &&
        sscanf(line + len + 1, "%lld", &kb) == 1)
      break;
  fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

} // namespace testsupport
