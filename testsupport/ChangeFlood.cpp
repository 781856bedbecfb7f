#include "testsupport/ChangeFlood.h"

#include <stdexcept>

namespace testsupport {

ChangeFlood::ChangeFlood(const std::string& displayName) {
  dpy = XOpenDisplay(displayName.c_str());
  if (!dpy)
    throw std::runtime_error("cannot open " + displayName);
}

ChangeFlood::~ChangeFlood() {
  stop();
  XCloseDisplay(dpy);
}

void ChangeFlood::start(Change change) {
  thread = std::thread([this, change = std::move(change)] { run(change); });
}

void ChangeFlood::stop() {
  stopping = true;
  if (thread.joinable())
    thread.join();
}

void ChangeFlood::run(const Change& change) {
  long i = 0;
  while (!stopping) {
    // A batch, then a round trip: the count is what the server took, and the client's own
    // requests never pile up in its buffers. The events the changes bring this client too are
    // thrown away.
    for (int n = 0; n < batchSize; ++n, ++i)
      change(dpy, i);
    XSync(dpy, True);
    done += batchSize;
  }
}

} // namespace testsupport
