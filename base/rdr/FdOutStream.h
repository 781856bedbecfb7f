// Output to a file descriptor: it writes what the descriptor accepts, keeps the rest in a
// buffer that grows while the peer lags, and waits (within timeoutMs) only when that buffer is
// at its maximum or when a blocking flush has to deliver everything.
#pragma once

#include <cstdint>

#include "base/rdr/BufferedOutStream.h"

namespace rdr {

class FdOutStream : public BufferedLazyOutStream {
public:
  // Told about every write attempt and about shutting the write side down.
  class Callback {
  public:
    virtual ~Callback();
    // After every write() attempt that returns; wroteNothing when no byte was taken.
    virtual void written(FdOutStream* stream, bool wroteNothing) = 0;
    // After shutting the write side down, or when bytes are still pending so that it could not
    // be shut down yet; the result is the owner's.
    virtual bool writeShutdown(FdOutStream* stream) = 0;
    // After a write() that failed with error (a time-out is not a failure); the stream throws
    // or logs next.
    virtual void writeFailed(FdOutStream* /*stream*/, int /*error*/) {}
  };

  // The descriptor is not closed by this class. maxBufSize < 0 takes MaxOutBufferSize.
  explicit FdOutStream(int fd, int maxBufSize = -1);
  // Offers the pending bytes once more without waiting; what the descriptor does not take is lost.
  ~FdOutStream() override;

  int writeSome(const void* data, int len, bool wait) override;
  // Shuts the write side down once nothing is pending; the callback hears of it either way.
  bool shutdownWrite() override;
  // From now on the waits of all writes together last at most ms (each one still at most
  // timeoutMs); once that time has passed, a write that would wait times out at once.
  void limitWaits(int ms);

  // Errors and time-outs are thrown while this holds, which is always in this system.
  bool doesThrowErrors() const { return throwErrors || blocking; }
  int getFd() const { return fd; }

  Callback* callback = nullptr;
  // A write waited its whole time-out: the peer takes nothing, and its owner waits no more.
  bool timedOut = false;

private:
  // How long the next wait may last.
  int waitMs() const;

  int fd;
  // Monotonic time (plat::getMonoTime) at which the waits' budget runs out.
  int64_t waitDeadline = INT64_MAX;
};

} // namespace rdr
