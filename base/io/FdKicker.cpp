/*
 * Carries bytes from kick to the loop thread through a pipe with two non-blocking ends. The
 * constructor registers the read end with the thread's manager, which calls readable when bytes
 * arrive, and the callback takes them from a buffered stream. Buffered bytes no longer make the
 * descriptor ready, so hasData and drain look there first.
 */
#include "base/io/FdKicker.h"

#include <unistd.h>

#include "base/io/FdManager.h"
#include "base/os/unix/SocketUtil.h"
#include "base/plat/Assertion.h"
#include "base/plat/unix/osutil.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/FdInStream.h"

namespace io {

FdKickerCallback::~FdKickerCallback() = default;

FdKicker::FdKicker(FdKickerCallback* callback_) : callback(callback_), manager(FdManager::current()) {
  PLAT_ASSERT(manager);
  int fds[2];
  os::createPipe(fds);
  fd = fds[0];
  writeFd = fds[1];
  // When this constructor throws, only the base part closes its descriptor.
  try {
    os::setBlocking(fd, false);
    os::setBlocking(writeFd, false);
    in = new rdr::FdInStream(fd, -1);
    in->checkpoint(true);
  } catch (...) {
    delete in;
    close(writeFd);
    throw;
  }
  manager->registerHandler(this, true);
  manager->setInterest(this, true, false);
}

FdKicker::~FdKicker() {
  if (manager) {
    manager->setInterest(this, false, false);
    manager->registerHandler(this, false);
  }
  // The stream goes while fd is still open; the base destructor closes fd afterwards.
  delete in;
  if (writeFd >= 0 && ownsWriteFd)
    close(writeFd);
}

void FdKicker::kick(int value) {
  unsigned char byte = static_cast<unsigned char>(value);
  ssize_t ignored = write(writeFd, &byte, 1);
  (void)ignored;
}

void FdKicker::readable() {
  try {
    callback->kicked(this, in);
  } catch (const rdr::BlockException&) {
  }
  // After a blocked read the stream stands at the last checkpoint, so a partial unit stays
  // buffered; otherwise this releases what was read.
  in->setCheckpoint();
}

void FdKicker::drain() {
  for (;;) {
    int buffered = in->nUnread();
    if (buffered > 0) {
      in->skip(buffered < 4096 ? buffered : 4096);
      in->setCheckpoint();
    } else if (!in->ensureBytes(false, 1)) {
      return;
    }
  }
}

bool FdKicker::hasData() {
  return in->nUnread() > 0 || in->ensureBytes(false, 1);
}

void FdKicker::fdManagerDestroyed() {
  manager = nullptr;
}

} // namespace io
