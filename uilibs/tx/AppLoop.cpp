#include "uilibs/tx/AppLoop.h"

#include "base/io/FdIo.h"
#include "base/io/FdSelectManager.h"
#include "base/plat/Assertion.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

TXDisplayManager::TXDisplayManager() : io(new io::FdIo(-1, true, false)) {}

TXDisplayManager::~TXDisplayManager() {
  io->shutdown(flush, tellHandler);
}

} // namespace tx

namespace ui {

namespace {

bool noDisplay = false;

} // namespace

AppLoop::AppLoop() : os::AppLoop(std::make_unique<AppLoopImpl>()) {}

AppLoopImpl* AppLoop::getImpl() {
  return plat::checkedCast<AppLoopImpl*>(impl.get());
}

AppLoopImpl::AppLoopImpl() {
  if (noDisplay)
    return;
  auto manager = std::make_unique<tx::TXDisplayManager>();
  tx::initDisplay(nullptr);
  // Blocking, never closed here, no buffers: Xlib owns the descriptor and reads it.
  manager->io->open(ConnectionNumber(tx::dpy), false, 0, 0, false);
  manager->io->setHandler(manager.get(), true);
  displayManager = std::move(manager);
}

void AppLoopImpl::setNoDisplay() {
  noDisplay = true;
}

bool AppLoopImpl::processXEvents() {
  // A connection nobody watches must be read on every pass.
  if (!displayManager)
    return tx::processXEvents();
  // Reading an idle connection costs system calls that find nothing, on every pass: read only
  // when the wait saw data arrive. Xlib reads whatever the server sends until the connection is
  // empty, so only while its queue has room; the data left there keeps the descriptor readable.
  if (displayManager->readable && !tx::eventQueueFull()) {
    displayManager->readable = false;
    XEventsQueued(tx::dpy, QueuedAfterReading);
  }
  bool more = tx::processQueuedXEvents();
  // A flush reads the connection the same way, whatever the queue holds: it waits until the
  // queue has room (the loop does not wait meanwhile).
  if (!tx::eventQueueFull())
    tx::flushXRequests();
  // Events a flush took in must not wait for the descriptor.
  return more || XEventsQueued(tx::dpy, QueuedAlready) > 0;
}

int AppLoopImpl::run() {
  while (!quitting) {
    bool more = tx::dpy && processXEvents();
    // Events left queued by a bounded drain must not wait for the descriptor.
    manager->processEvents(more ? 0 : -1);
  }
  return os::AppLoop::exitCode;
}

} // namespace ui
