/*
 * Runs the process's event loop until something asks it to stop. AppLoop::quit stores the code in
 * the static exitCode before it tells the implementation to quit. AppLoopImpl then sets quitting
 * and wakes the manager, whose processEvents(-1) may be waiting, and run returns exitCode.
 */
#include "base/os/AppLoop.h"

#include "base/io/FdSelectManager.h"
#include "base/plat/Assertion.h"
#include "base/plat/LogSrc.h"

namespace os {

AppLoop* AppLoop::inst = nullptr;
int AppLoop::exitCode = 0;

AppLoop::Impl::~Impl() = default;

AppLoop::AppLoop(std::unique_ptr<Impl> impl_) : impl(std::move(impl_)) {
  PLAT_ASSERT(!inst);
  inst = this;
  if (!impl)
    impl = std::make_unique<AppLoopImpl>();
}

AppLoop::~AppLoop() {
  impl.reset();
  inst = nullptr;
}

int AppLoop::run() {
  plat::finishEarlyLogging();
  PLAT_ASSERT(!isRunning);
  isRunning = true;
  // Clears isRunning on an exception too, so that run can be called again afterwards.
  struct Running {
    bool& flag;
    ~Running() { flag = false; }
  } running{isRunning};
  return impl->run();
}

void AppLoop::quit(int code) {
  PLAT_ASSERT(inst && inst->isRunning);
  exitCode = code;
  inst->impl->quit();
}

AppLoopImpl::AppLoopImpl() : manager(processManager()) {}

io::FdSelectManager* AppLoopImpl::processManager() {
  static io::FdSelectManager manager(false);
  return &manager;
}

int AppLoopImpl::run() {
  quitting = false;
  while (!quitting)
    manager->processEvents(-1);
  return AppLoop::exitCode;
}

void AppLoopImpl::quit() {
  quitting = true;
  if (manager)
    manager->wakeUp();
}

void SignalHandlerApp::signalReceived(int signal) {
  if (log)
    log->info("Got signal %s", signalName(signal));
  AppLoop::quit(0);
}

} // namespace os
