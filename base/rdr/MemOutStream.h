// A growable in-memory output stream, optionally bounded; it builds texts and messages.
#pragma once

#include "base/plat/DString.h"
#include "base/plat/MBuf.h"
#include "base/rdr/OutStream.h"

namespace rdr {

class MemOutStream : public OutStream {
public:
  // initialSize < 0 gives 256 bytes, 0 no buffer until the first write; maxSize 0 is unbounded.
  explicit MemOutStream(int initialSize = -1, int maxSize = 0);
  ~MemOutStream() override;

  // One copy: the stream grows first when the block does not fit.
  void writeBytes(const void* data, int len) override;
  int length() override;
  int spaceAvailable() override;
  // Doubles the buffer (or more, for a larger item) up to the maximum; a bounded stream that
  // cannot take one more item throws OutStreamFull.
  int overrun(int itemSize, int nItems) override;

  void setMaxSize(int max);
  // Appends a NUL unless the data already ends with one; it may pass the maximum by that byte.
  void nulTerminate();
  // Hands the new[] char buffer to the caller and leaves the stream empty without a buffer.
  char* takeBuffer();
  // nulTerminate, then the buffer becomes the string's storage; the stream is left empty.
  plat::DString takeDString();
  // The bytes written, not marked for wiping; the stream is left empty.
  plat::MBuf<unsigned char> takeMBuf();

  const uint8_t* data() const { return start; }
  int getCapacity() const { return capacity; }

private:
  void setEnd();
  void freeBuffer();

  // Allocated as char[], so that its text can be handed over; wiped before it is freed.
  uint8_t* start = nullptr;
  int capacity = 0;
  int maxSize;
};

} // namespace rdr
