/*
 * Ties a descriptor's two buffered streams to the event manager and to one handler. Manager events
 * enter through readable() and writable(), which call the handler, while the output stream reports
 * its progress through written(), writeShutdown() and writeFailed(). Shutdown with a manager is
 * deferred: state becomes ShuttingDown, output is flushed if asked, and a zero-length
 * shutdownTimer tells the handler and deletes the object from the loop. Without a manager,
 * shutdown deletes the object at once, so callers must not touch it afterwards.
 */
#include "base/io/FdIo.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/io/FdManager.h"
#include "base/os/unix/SocketUtil.h"
#include "base/plat/Assertion.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/unix/osutil.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/FdInStream.h"

namespace io {

namespace {

plat::LogSrc vlog("FdIo");

plat::IntParameter lazyFlushTimeout(
    "LazyFlushTimeout",
    "Maximum number of seconds for which attempts should be made to flush data to an "
    "unresponsive client (maximum 49 days)",
    60, true, nullptr, 0, INT_MAX);

const char* yesNo(bool b) {
  return b ? "true" : "false";
}

} // namespace

// A negative descriptor leaves the connection without streams until open() is called; the methods
// that use fdIn or fdOut must wait for that.
FdIo::FdIo(int fd_, bool closeOnDestroy, bool waitWritable_, int inBufSize, int outBufSize,
           bool nonBlocking)
    : waitWritable(waitWritable_) {
  os::ensureSocketUtil();
  if (fd_ >= 0)
    open(fd_, closeOnDestroy, inBufSize, outBufSize, nonBlocking);
}

FdIo::~FdIo() {
  // This returns early when no handler is left, as after a shutdown that dropped it, yet the
  // manager may still hold this object. The check below covers that case.
  setHandler(nullptr, true);
  if (manager)
    leaveManager();
  // The streams use the descriptor, so they go first; the FdHandler destructor closes it
  // afterwards.
  fdIn.reset();
  fdOut.reset();
  in = nullptr;
  out = nullptr;
}

void FdIo::open(int fd_, bool closeOnDestroy, int inBufSize, int outBufSize, bool nonBlocking) {
  PLAT_ASSERT(fd < 0);
  fd = fd_;
  ownsFd = closeOnDestroy;
  fdIn = std::make_unique<rdr::FdInStream>(fd, inBufSize);
  fdOut = std::make_unique<rdr::FdOutStream>(fd, outBufSize);
  fdOut->callback = this;
  in = fdIn.get();
  out = fdOut.get();
  if (nonBlocking)
    os::setBlocking(fd, false);
}

// Attaching registers with the current thread's manager, which must exist. Detaching unregisters,
// stops the flush timer and returns the streams to blocking use. Removing a handler when there is
// none does nothing.
void FdIo::setHandler(IoHandler* h, bool wantRead) {
  if (!h && !handler)
    return;
  handler = h;
  if (!manager) {
    FdManager* fdMgr = FdManager::current();
    PLAT_ASSERT(fdMgr);
    manager = fdMgr;
  }
  manager->registerHandler(this, h != nullptr);
  // A new handler does not revive a connection that is shutting down: its read and write interest
  // stays off.
  if (state != ShuttingDown) {
    updateInterest(h && wantRead, h && waitWritable);
  } else if (!h) {
    updateInterest(false, false);
  }
  if (h) {
    // Bytes already in the stream's buffer do not make the descriptor readable, so the manager
    // must be told of them. A flush time-out that passed while nobody was reading is delivered the
    // same way.
    if (wantRead && (fdIn->nUnread() > 0 || fdIn->timedOut))
      manager->markReadable(this);
    // Unless the connection must first wait for the descriptor to become writable, the handler
    // gets its first outputDrained() from the loop without that wait.
    if (!waitWritable)
      manager->markWritable(this, true);
    manager->wakeUp();
  } else {
    flushTimer.stop();
    manager = nullptr;
  }
  try {
    fdIn->checkpoint(h != nullptr);
    // A connection that is going away, or whose peer stopped reading long enough for the flush
    // or a write to give up, is not waited for again: that would stall the loop for the write
    // time-out once more.
    if (h || (state != ShuttingDown && !fdIn->timedOut && !fdOut->timedOut))
      fdOut->setNonBlocking(h != nullptr);
  } catch (plat::Exception& e) {
    char text[plat::Exception::MessageSize];
    plat::exceptionText(text, e);
    vlog.error("setHandler: %s", text);
  }
}

void FdIo::shutdown(bool flush, bool tellHandler) {
  vlog.debug("shutdown %p (fd=%d), flush %s (tellHandler %s)", static_cast<void*>(this), fd,
             yesNo(flush), yesNo(tellHandler));
  if (!manager) {
    PLAT_ASSERT(!tellHandler);
    vlog.debug("immediate shutdown %p (fd=%d)", static_cast<void*>(this), fd);
    delete this;
    return;
  }
  state = ShuttingDown;
  updateInterest(false, false);
  if (!tellHandler)
    handler = nullptr;
  // With flush, writable() keeps sending and starts shutdownTimer once nothing is pending. Either
  // way deletion waits for the loop, so a handler or writer still on the stack can return through
  // this object.
  if (flush) {
    manager->markWritable(this, true);
    manager->wakeUp();
  } else {
    shutdownTimer.start(0);
  }
}

void FdIo::markReadable() {
  if (manager && state != ShuttingDown) {
    manager->markReadable(this);
    manager->wakeUp();
  }
}

const char* FdIo::displayName() {
  if (!name.get())
    name.appendFormat("<fd%d>", fd);
  return name.get();
}

const char* FdIo::peerEndpoint() {
  return "";
}

const char* FdIo::peerAddress() {
  return "";
}

const char* FdIo::myEndpoint() {
  return "";
}

void FdIo::setTimeout(int ms) {
  fdIn->timeoutMs = ms;
  fdOut->timeoutMs = ms;
}

void FdIo::limitWriteWaits(int ms) {
  fdOut->limitWaits(ms);
}

int FdIo::socketError() {
  // Reading SO_ERROR clears it in the socket, so a nonzero value is kept and returned from then
  // on. Zero is not treated as an answer to keep, and the next call asks the socket again.
  if (pendingError)
    return pendingError;
  socklen_t len = sizeof(pendingError);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &len) < 0)
    throw plat::SystemException("getsockopt", errno);
  return pendingError;
}

void FdIo::saveState(rdr::OutStream& os) {
  // The count goes out as one byte. loadState() must read in this same order: count, flags, then
  // unread input.
  PLAT_ASSERT(flags.size() < 256);
  os.writeU8(static_cast<uint8_t>(flags.size()));
  for (const std::string& flag : flags)
    os.writeShortString(flag.c_str());
  fdIn->saveUnread(os);
}

void FdIo::loadState(rdr::InStream& is) {
  int count = is.readU8();
  for (int i = 0; i < count; ++i)
    flags.insert(is.readShortString(true).str());
  fdIn->loadUnread(is);
}

void FdIo::updateInterest(bool read, bool write) {
  if (read == readInterest && write == writeInterest)
    return;
  readInterest = read;
  writeInterest = write;
  if (manager)
    manager->setInterest(this, read, write);
}

void FdIo::leaveManager() {
  // Interest has to be cleared while manager is still set, because updateInterest() otherwise only
  // records the values.
  updateInterest(false, false);
  manager->registerHandler(this, false);
  manager = nullptr;
}

void FdIo::tellClosed() {
  if (!handler)
    return;
  // An exception from the handler is logged and dropped here, so that the callers still get to
  // finish the deletion.
  try {
    handler->closed(this);
  } catch (plat::Exception& e) {
    vlog.info("Shutdown error: %s", e.message);
  }
}

bool FdIo::timerExpired(plat::Timer* timer) {
  if (timer == &shutdownTimer) {
    vlog.debug("shutdown complete %p (fd=%d)", static_cast<void*>(this), fd);
    tellClosed();
    if (manager)
      leaveManager();
    delete this;
    return false;
  }
  vlog.debug("flush timer");
  // Checked first: a connection shut down without telling its handler has none left, and its
  // flush gives up all the same.
  if (state == ShuttingDown) {
    shutdownTimer.start(0);
    return false;
  }
  PLAT_ASSERT(handler);
  // The peer is not dropped here. The flag makes the handler's next read fail, and readable() then
  // shuts the connection down; if reading is not wanted now, setHandler() raises the event once it
  // is.
  fdIn->timedOut = true;
  if (readInterest) {
    manager->markReadable(this);
    manager->wakeUp();
  }
  return false;
}

// Each attempt that writes nothing restarts the full time-out, and progress stops it. The seconds
// are multiplied in 64 bits and capped: 60 gives 60000 ms, while 2147484 would give 2147484000,
// above INT_MAX.
void FdIo::written(rdr::FdOutStream*, bool wroteNothing) {
  if (wroteNothing) {
    updateInterest(readInterest, true);
    if (manager)
      flushTimer.start(static_cast<int>(
        std::min<long long>(static_cast<long long>(lazyFlushTimeout.getValue()) * 1000, INT_MAX)));
  } else if (manager) {
    flushTimer.stop();
    manager->markWritable(this, true);
    manager->wakeUp();
  }
}

// Only an open connection moves to WriteShut; one already shutting down keeps that state, since it
// is the one that leads to deletion.
bool FdIo::writeShutdown(rdr::FdOutStream*) {
  if (state == Open)
    state = WriteShut;
  return true;
}

void FdIo::writeFailed(rdr::FdOutStream*, int) {
  // The writer hears of the error itself, by the exception that follows.
  if (handler && manager && state != ShuttingDown)
    shutdown(false, true);
}

void FdIo::readable() {
  PLAT_ASSERT(handler);
  // A BlockException only means that the handler wants more than has arrived, so the connection
  // stays open. Other plat exceptions, including the handler's own, close it.
  try {
    handler->dataAvailable(this);
  } catch (rdr::BlockException&) {
  } catch (plat::Exception& e) {
    vlog.info("Read error: %s", e.message);
    shutdown(false, true);
  }
}

void FdIo::writable() {
  try {
    waitWritable = false;
    // A socket is writable most of the time, so interest left on would call this in every pass. If
    // writePending() cannot write, written() turns it on again.
    updateInterest(readInterest, false);
    if (fdOut->pendingBytes() > 0) {
      // Only an attached connection is told writable, so out is in non-blocking mode.
      fdOut->writePending(false);
      return;
    }
    switch (state) {
    case ShuttingDown:
      shutdownTimer.start(0);
      break;
    case WriteShut:
      fdOut->shutdownWrite();
      manager->markWritable(this, false);
      break;
    case Open:
      PLAT_ASSERT(handler);
      handler->outputDrained(this);
      break;
    }
  } catch (plat::Exception& e) {
    vlog.info("Write error: %s", e.message);
    shutdown(false, true);
  }
}

void FdIo::setError(int error) {
  pendingError = error;
}

void FdIo::fdManagerDestroyed() {
  manager = nullptr;
  // The shutdown is finished here and not left to shutdownTimer. Clearing handler before the
  // deletion makes the destructor's setHandler() return at once, without looking up a manager.
  if (state == ShuttingDown) {
    tellClosed();
    vlog.debug("shutdown completed by FdManager dtor %p (fd=%d)", static_cast<void*>(this), fd);
    handler = nullptr;
    delete this;
    return;
  }
  // The connection outlives the manager but has neither handler nor manager, so a later shutdown()
  // deletes it immediately.
  handler = nullptr;
}

} // namespace io
