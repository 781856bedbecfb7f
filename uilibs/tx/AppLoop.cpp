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

int AppLoopImpl::run() {
  while (!quitting) {
    bool more = tx::dpy && tx::processXEvents();
    // Events left queued by a bounded drain must not wait for the descriptor.
    manager->processEvents(more ? 0 : -1);
  }
  return os::AppLoop::exitCode;
}

} // namespace ui
