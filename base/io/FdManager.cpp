/*
 * Keeps a thread's handlers and decides when they are called, while a derived class does the
 * waiting. Readiness gathers in the ready sets, and dispatch moves it to the dispatch sets and
 * works through them: timers, then readers, then writers.
 */
#include "base/io/FdManager.h"

#include <unistd.h>

#include "base/plat/unix/Threading.h"

namespace io {

namespace {

// The thread's current manager.
plat::ThreadKey<FdManager> thrKey;

} // namespace

FdHandler::~FdHandler() {
  if (fd >= 0 && ownsFd)
    close(fd);
}

FdManager::FdManager(bool nested) : timers(nested), wakeTimer(this), previous(current()) {
  thrKey.set(this);
}

FdManager::~FdManager() {
  while (!registry.empty())
    registry.popLast()->fdManagerDestroyed();
  // Managers of one thread must be destroyed in reverse order of construction, or current would
  // return a dead one.
  thrKey.set(previous);
}

FdManager* FdManager::current() {
  return thrKey.get();
}

bool FdManager::timerExpired(plat::Timer*) {
  return false;
}

void FdManager::registerHandler(FdHandler* h, bool add) {
  if (add) {
    registry.insert(h);
    return;
  }
  registry.erase(h);
  readyRead.erase(h);
  readyWrite.erase(h);
  dispatchRead.erase(h);
  dispatchWrite.erase(h);
}

void FdManager::setInterest(FdHandler* h, bool read, bool write) {
  if (!read) {
    readyRead.erase(h);
    dispatchRead.erase(h);
  }
  if (!write) {
    readyWrite.erase(h);
    dispatchWrite.erase(h);
  }
  interestChanged(h, read, write);
}

void FdManager::interestChanged(FdHandler*, bool, bool) {}

void FdManager::markReadable(FdHandler* h) {
  readyRead.insert(h);
}

void FdManager::markWritable(FdHandler* h, bool on) {
  if (on) {
    readyWrite.insert(h);
  } else {
    readyWrite.erase(h);
    dispatchWrite.erase(h);
  }
}

void FdManager::wakeUp() {
  // A timer that is due at once cuts the next wait to zero.
  wakeTimer.start(0);
}

void FdManager::dispatch() {
  timers.process();

  // The swap empties readyRead before a callback runs, so a mark made now waits for the next pass,
  // while a withdrawal still finds its handler in dispatchRead.
  dispatchRead.swap(readyRead);
  readyRead.clear();
  while (!dispatchRead.empty())
    dispatchRead.popLast()->readable();

  dispatchWrite.swap(readyWrite);
  readyWrite.clear();
  while (!dispatchWrite.empty())
    dispatchWrite.popLast()->writable();
}

void FdManager::closeAllExcept(int keepFd) {
  for (FdHandler* h : registry) {
    if (h->fd >= 0 && h->fd != keepFd)
      close(h->fd);
  }
}

} // namespace io
