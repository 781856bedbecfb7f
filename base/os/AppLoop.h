// The process's one application loop: main builds it, runs it until something quits it with an
// exit code, and returns that code. The default implementation drives the process-wide
// select() event manager; the X-aware loop derives from it.
#pragma once

#include <memory>

#include "base/os/unix/SignalHandler.h"
#include "base/plat/NonCopyable.h"

namespace io {
class FdSelectManager;
}

namespace plat {
class LogSrc;
}

namespace os {

class AppLoop : plat::NonCopyable {
public:
  class Impl {
  public:
    // Loops until quit; returns the exit code.
    virtual int run() = 0;
    // Makes run return soon.
    virtual void quit() = 0;
    virtual ~Impl();
  };

  // Takes the implementation over (null: an AppLoopImpl). Only one AppLoop may exist.
  explicit AppLoop(std::unique_ptr<Impl> impl = nullptr);
  virtual ~AppLoop();

  // Ends early logging (stored lines are replayed), then runs the implementation until quit;
  // not re-entrant.
  int run();
  // Only while running, on the loop thread: run returns code once control is back in the loop.
  static void quit(int code);

  static AppLoop* inst;
  // What the next run returns.
  static int exitCode;

  std::unique_ptr<Impl> impl;
  bool isRunning = false;
};

class AppLoopImpl : public AppLoop::Impl {
public:
  AppLoopImpl();

  int run() override;
  void quit() override;

  // The process-wide event manager, built on first use and shared by every loop implementation.
  static io::FdSelectManager* processManager();

  io::FdSelectManager* manager;
  bool quitting = false;
};

// Quits the loop with 0 on the signals it is registered for, logging them on log when set.
class SignalHandlerApp : public SignalHandler::Callback {
public:
  explicit SignalHandlerApp(plat::LogSrc* log) : log(log) {}
  void signalReceived(int signal) override;

  plat::LogSrc* log;
};

} // namespace os
