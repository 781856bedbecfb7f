// The agent's application loop: the process loop that opens the X display when it is built and,
// before every wait, dispatches the X events that are queued or arrived during the last wait.
#pragma once

#include <memory>

#include "base/io/Io.h"
#include "base/os/AppLoop.h"

namespace io {
class FdIo;
}

namespace tx {

// Watches the X connection's descriptor so that a wait ends when the server sends data, and
// notes it; Xlib reads the data itself at the top of the next pass.
class TXDisplayManager : public io::IoHandler {
public:
  TXDisplayManager();
  // Shuts the connection down without flushing or telling this handler; the descriptor stays
  // open (Xlib owns it).
  ~TXDisplayManager() override;

  void dataAvailable(io::Io*) override { readable = true; }
  void outputDrained(io::Io*) override {}
  void closed(io::Io*) override {}

  io::FdIo* io;
  bool flush = false;
  bool tellHandler = false;
  // The descriptor was reported readable and Xlib has not read it since.
  bool readable = false;
};

} // namespace tx

namespace ui {

class AppLoopImpl;

class AppLoop : public os::AppLoop {
public:
  // Opens the display; its failure propagates (nothing is left built).
  AppLoop();

  // Fatal when the implementation is not an AppLoopImpl.
  AppLoopImpl* getImpl();
};

class AppLoopImpl : public os::AppLoopImpl {
public:
  // Opens the X display unless setNoDisplay was called.
  AppLoopImpl();

  // Drains the X events before every pass of the event manager, reading the connection only
  // when the last wait found it readable, and flushes X requests before waiting; neither reads
  // while Xlib's queue holds tx::maxQueuedEvents. A loop quit once returns its exit code at once
  // when run again.
  int run() override;

  // A loop built afterwards opens no display (a plain event loop).
  static void setNoDisplay();

  std::unique_ptr<tx::TXDisplayManager> displayManager;

private:
  // Whether events are left queued.
  bool processXEvents();
};

} // namespace ui
