// A named channel end that holds at most one connection at a time, takes connections over,
// exposes their streams and reports their events; while idle, its output is discarded.
#pragma once

#include "base/io/Io.h"
#include "base/plat/String.h"
#include "base/rdr/NullOutStream.h"

namespace plat {
class Exception;
class LogSrc;
} // namespace plat

namespace io {

// The log source of the channel layers; every line begins with the channel's name.
extern plat::LogSrc ipcLog;

class Ipc : public IoAcceptor, public IoHandler {
public:
  class Callback {
  public:
    virtual void dataAvailable(Ipc* ipc) = 0;
    // The connection was lost; the channel is idle again.
    virtual void closed(Ipc* ipc);
    // A read failed; the connection is dropped next.
    virtual void error(Ipc* ipc, const plat::Exception& e) = 0;
    virtual ~Callback();
  };

  // syncMode: the connection is read without a handler, with blocking reads.
  Ipc(const char* name, Callback* callback, bool syncMode);
  // Shuts a held connection down without telling anyone.
  ~Ipc() override;
  Ipc(const Ipc&) = delete;
  Ipc& operator=(const Ipc&) = delete;

  // Holding two connections at once is a broken invariant.
  void accept(Io* connection) override;
  // Gives up the connection without ending it; the caller owns it now (null when none).
  Io* detach();
  // Detaches the connection and shuts it down without flushing; the callback is not told.
  void close();
  void setSyncMode(bool on);

  void dataAvailable(Io* io) override;
  void closed(Io* io) override;

  const char* getName() const { return name.str(); }

  plat::String name;
  Callback* callback;
  Io* io = nullptr;
  rdr::InStream* in = nullptr;
  // The connection's output stream, or discard.
  rdr::OutStream* out;
  rdr::NullOutStream discard;
  bool syncMode;

private:
  // Hands the connection to this endpoint as its handler, or reads it synchronously.
  void attach();
};

} // namespace io
