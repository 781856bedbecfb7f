// A connection over one file descriptor, driven by the thread's event manager: non-blocking
// reads and lazily flushed writes while a handler is attached, a flush time-out that drops a peer
// that stops reading, and an orderly shutdown after which the connection deletes itself.
#pragma once

#include <memory>

#include "base/io/FdHandler.h"
#include "base/io/Io.h"
#include "base/plat/DString.h"
#include "base/plat/Timer.h"
#include "base/rdr/FdOutStream.h"

namespace rdr {
class FdInStream;
}

namespace io {

class FdManager;

class FdIo : public Io,
             public plat::Timer::Callback,
             public rdr::FdOutStream::Callback,
             public FdHandler {
public:
  // With fd of 0 or more, opens it at once. Buffer sizes of -1 take the streams' defaults.
  explicit FdIo(int fd, bool closeOnDestroy = true, bool waitWritable = false, int inBufSize = -1,
                int outBufSize = -1, bool nonBlocking = true);

  // Takes the descriptor and builds the streams on it; a connection has at most one.
  void open(int fd, bool closeOnDestroy, int inBufSize, int outBufSize, bool nonBlocking);

  void setHandler(IoHandler* h, bool wantRead) override;
  void shutdown(bool flush, bool tellHandler) override;
  void markReadable() override;
  // "<fd%d>" unless a subclass named the connection.
  const char* displayName() override;
  const char* peerEndpoint() override;
  const char* peerAddress() override;
  const char* myEndpoint() override;
  void setTimeout(int ms) override;
  void limitWriteWaits(int ms) override;

  // The pending error, else SO_ERROR of the socket (which becomes the pending error).
  int socketError();
  // Hand a connection's state to another process: the flags and the unread input.
  void saveState(rdr::OutStream& os);
  void loadState(rdr::InStream& is);
  void updateInterest(bool read, bool write);

  bool timerExpired(plat::Timer* timer) override;
  void written(rdr::FdOutStream* stream, bool wroteNothing) override;
  bool writeShutdown(rdr::FdOutStream* stream) override;
  // A failed write loses the connection as a failed read does: while a handler is attached, the
  // connection shuts down and tells it in the next pass.
  void writeFailed(rdr::FdOutStream* stream, int error) override;
  void readable() override;
  void writable() override;
  void setError(int error) override;
  void fdManagerDestroyed() override;

  enum State { Open, WriteShut, ShuttingDown };

protected:
  ~FdIo() override;

  // Clears the interest declared to the manager and unregisters, so that the manager keeps no
  // pointer to this connection.
  void leaveManager();
  // Tells the handler, when one is kept, that the connection has closed.
  void tellClosed();

  bool waitWritable;
  FdManager* manager = nullptr;
  int pendingError = 0;
  plat::DString name;
  IoHandler* handler = nullptr;
  plat::Timer flushTimer{this};
  plat::Timer shutdownTimer{this};
  bool readInterest = false;
  bool writeInterest = false;
  State state = Open;
  std::unique_ptr<rdr::FdInStream> fdIn;
  std::unique_ptr<rdr::FdOutStream> fdOut;
};

} // namespace io
