// Input streams with a buffer that a refill fills from a source, keeping every byte from the
// checkpoint on.
#pragma once

#include "base/plat/NonCopyable.h"
#include "base/rdr/InStream.h"

namespace rdr {

class OutStream;

class BufferedInStream : public InStream, plat::NonCopyable {
public:
  static constexpr int DefaultBufSize = 16800;

  // size < 0: DefaultBufSize; 0: no buffer at all.
  explicit BufferedInStream(int size);
  BufferedInStream(BufferedInStream&& other) noexcept;
  ~BufferedInStream() override;

  int pos() override;
  bool overrun(int needed) override;
  bool eraseRead(int n, int skipped) override;
  // Copies up to maxLen bytes from the source into dest; 0 when the source has nothing now.
  // The end of the source and errors are thrown.
  virtual int readData(uint8_t* dest, int maxLen) = 0;

  // Discards everything buffered.
  void clear();
  // Writes the unread bytes as a U32 count and the bytes; consumes nothing.
  void saveUnread(OutStream& out);
  // Appends bytes saved by saveUnread after the buffered ones.
  void loadUnread(InStream& from);

protected:
  // Stream position of the buffer's first byte.
  int offset = 0;
  int bufSize;
  // Wiped before it is freed: it holds what the peer sent.
  uint8_t* buffer;
};

// A buffered stream whose owner switches it between waiting and non-blocking refills.
class BufferedNonBlockableInStream : public BufferedInStream {
public:
  using BufferedInStream::BufferedInStream;

  // Sets the checkpoint; in non-blocking mode a refill that finds no data makes the read rewind
  // to it and throw BlockException.
  virtual void checkpoint(bool nonBlocking);

  bool nonBlocking = false;
};

} // namespace rdr
