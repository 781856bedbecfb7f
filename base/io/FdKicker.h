// A self-pipe with which signal handlers and other threads wake the event loop and hand it bytes.
#pragma once

#include "base/io/FdHandler.h"

namespace rdr {
class InStream;
class FdInStream;
} // namespace rdr

namespace io {

class FdKicker;
class FdManager;

class FdKickerCallback {
public:
  // On the loop thread, when kicked bytes wait in `in`. A callback that reads unit by unit sets
  // the checkpoint of `in` after each unit it has acted on; a read that finds the pipe empty
  // rewinds to the last checkpoint and ends the turn.
  virtual void kicked(FdKicker* kicker, rdr::InStream* in) = 0;
  virtual ~FdKickerCallback();
};

class FdKicker : public FdHandler {
public:
  // Registers with the calling thread's event manager, which must exist.
  explicit FdKicker(FdKickerCallback* callback);
  ~FdKicker() override;

  // Writes the low 8 bits of value into the pipe with one write(); a byte that does not fit is
  // lost. Safe in a signal handler and on any thread.
  void kick(int value);
  // Discards every byte that can be read without blocking.
  void drain();
  // Whether a byte can be read without blocking.
  bool hasData();

  void readable() override;
  void fdManagerDestroyed() override;

  FdKickerCallback* callback;
  FdManager* manager;  // null once that manager is gone
  int writeFd = -1;
  bool ownsWriteFd = true;
  rdr::FdInStream* in = nullptr;
};

} // namespace io
