/*
 * Keeps the written bytes in one block from start to ptr, with end marking how far writing may go
 * before overrun must make room. Growing, bounding and handing over the buffer all move these
 * pointers together with capacity, so they must stay consistent.
 */
#include "base/rdr/MemOutStream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/plat/strutil.h"
#include "base/rdr/Exceptions.h"

namespace rdr {

MemOutStream::MemOutStream(int initialSize, int maxSize_) : maxSize(maxSize_) {
  capacity = initialSize < 0 ? 256 : initialSize;
  if (capacity)
    start = reinterpret_cast<uint8_t*>(new char[capacity]);
  ptr = start;
  setEnd();
}

MemOutStream::~MemOutStream() {
  freeBuffer();
}

void MemOutStream::freeBuffer() {
  if (start) {
    plat::wipeMemory(start, capacity);
    delete[] reinterpret_cast<char*>(start);
  }
}

void MemOutStream::setEnd() {
  // A 256-byte buffer with a maximum of 2 ends after 2 bytes.
  end = start + (maxSize ? std::min(capacity, maxSize) : capacity);
}

void MemOutStream::writeBytes(const void* data, int len) {
  if (len <= 0)
    return;
  // Passing the block as one item means it fits whole or throws before a byte is copied.
  if (len > end - ptr)
    overrun(len, 1);
  memcpy(ptr, data, len);
  ptr += len;
}

int MemOutStream::length() {
  return static_cast<int>(ptr - start);
}

int MemOutStream::spaceAvailable() {
  return maxSize ? maxSize - length() : INT_MAX;
}

int MemOutStream::overrun(int itemSize, int nItems) {
  long long used = ptr - start;
  long long wanted = used + static_cast<long long>(itemSize) * nItems;
  long long limit = maxSize ? maxSize : INT_MAX;
  // Only the first item must fit; the return value may be smaller than nItems.
  if (used + itemSize > limit)
    throw OutStreamFull();
  // Computed in long long so that doubling cannot overflow: 300 bytes into an empty 256-byte
  // buffer give 512.
  long long newCapacity = std::min(std::max(2LL * capacity, wanted), limit);
  if (newCapacity > capacity) {
    uint8_t* grown = reinterpret_cast<uint8_t*>(new char[newCapacity]);
    if (used)
      memcpy(grown, start, used);
    freeBuffer();
    start = grown;
    capacity = static_cast<int>(newCapacity);
    ptr = start + used;
  }
  setEnd();
  return static_cast<int>(std::min<long long>(nItems, (end - ptr) / itemSize));
}

void MemOutStream::setMaxSize(int max) {
  maxSize = max;
  setEnd();
}

void MemOutStream::nulTerminate() {
  if (ptr > start && ptr[-1] == 0)
    return;
  if (ptr == end) {
    int bound = maxSize;
    // Lifts the bound by one byte for the NUL; it is put back once overrun has made room.
    if (maxSize && maxSize < INT_MAX)
      maxSize = std::max(maxSize, length() + 1);
    overrun(1, 1);
    maxSize = bound;
  }
  *ptr++ = 0;
}

char* MemOutStream::takeBuffer() {
  char* buf = reinterpret_cast<char*>(start);
  start = ptr = end = nullptr;
  capacity = 0;
  return buf;
}

plat::DString MemOutStream::takeDString() {
  nulTerminate();
  plat::DString text;
  // Taken before takeBuffer, which clears both pointers.
  text.capacity = static_cast<int>(end - start);
  text.buf = takeBuffer();
  return text;
}

plat::MBuf<unsigned char> MemOutStream::takeMBuf() {
  // Copied into a block of its own type and length; the stream's buffer is wiped and freed.
  plat::MBuf<unsigned char> bytes;
  int len = length();
  if (len > 0) {
    bytes.adopt(len, new unsigned char[len]);
    memcpy(bytes.data, start, len);
  }
  freeBuffer();
  start = ptr = end = nullptr;
  capacity = 0;
  return bytes;
}

} // namespace rdr
