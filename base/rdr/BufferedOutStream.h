// Output streams with a buffer in front of a sink: bytes are written into the buffer, and the
// sink gets them when the window is full or on flush. A sink that lags makes the buffer grow up
// to its maximum (MaxOutBufferSize by default); only then does a write wait for the sink.
#pragma once

#include "base/rdr/OutStream.h"

namespace rdr {

class BufferedOutStream : public OutStream {
public:
  static constexpr int DefaultBufSize = 16384;
  // The writable window never reaches further past ptr, so every this many bytes the stream
  // comes back to overrun and first offers the sink what is pending.
  static constexpr int MaxWindow = 16384;

  // bufSize < 0 gives DefaultBufSize; maxBufSize < 0 takes MaxOutBufferSize; the maximum is
  // raised to bufSize when smaller.
  BufferedOutStream(int bufSize, int maxBufSize);
  ~BufferedOutStream() override;

  int length() override;
  // Delivers the pending bytes, waiting for the sink in blocking mode.
  void flush() override;
  int pendingBytes() override;
  int spaceAvailable() override;
  void setThrowErrors(bool throwErrors) override;
  int overrun(int itemSize, int nItems) override;
  // Delivers up to len bytes to the sink and returns how many it took; 0 only without wait.
  virtual int writeSome(const void* data, int len, bool wait) = 0;

  // Delivers pending bytes until all are out (the buffer then starts again empty; true) or the
  // sink takes nothing (false).
  bool flushBuffer(bool wait);
  // The same without emptying the buffer; true when nothing is pending.
  bool writePending(bool wait);
  // One delivery attempt for all pending bytes; true when the sink took some.
  bool writeOnce(bool wait);

  int getBufSize() const { return bufSize; }
  int getMaxBufSize() const { return maxBufSize; }

  // How long a write waits for a descriptor sink, in milliseconds.
  int timeoutMs = 30000;

protected:
  void resetBuffer();
  void grow();

  int bufSize;
  int maxBufSize;
  // Bytes delivered and dropped from the buffer.
  int total = 0;
  // Wiped before it is freed: it held what was sent.
  uint8_t* buffer;
  // [buffer, written) is delivered, [written, ptr) pending.
  uint8_t* written;
  bool blocking = true;
  bool throwErrors = true;
};

// A buffered stream that never grows.
class BufferedNBOutStream : public BufferedOutStream {
public:
  explicit BufferedNBOutStream(int bufSize);
  int spaceAvailable() override;
};

// A buffered stream that its owner switches between waiting and non-blocking delivery.
class BufferedLazyOutStream : public BufferedOutStream {
public:
  using BufferedOutStream::BufferedOutStream;

  // Sets the mode, then delivers what is pending (waiting only in blocking mode).
  virtual void setNonBlocking(bool nonBlocking);
};

} // namespace rdr
