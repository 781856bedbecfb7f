/*
 * Buffers bytes until a derived class's writeSome takes them. Two marks split one array: bytes
 * before written are delivered, those from written to ptr are pending, and total counts what has
 * left the array, so length() is total plus ptr - buffer. When the window up to end is used up,
 * overrun offers the pending bytes without waiting, then doubles the array, and waits for the sink
 * only at the maximum size.
 */
#include "base/rdr/BufferedOutStream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/plat/ConfigParameter.h"
#include "base/plat/strutil.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/streamPos.h"

namespace rdr {

// Read when a stream is made, so a change affects only streams made afterwards.
static plat::IntParameter MaxOutBufferSize(
    "MaxOutBufferSize",
    "The maximum number of bytes to buffer internally when writing to slow connections.  "
    "Larger values improve concurrency, smaller values reduce memory usage.  "
    "Changes to this setting affect new connections only.",
    134217728, true, nullptr, 16384, INT_MAX);

// The initialisers depend on the declaration order in the class: bufSize has to be set before
// maxBufSize and buffer are worked out from it.
BufferedOutStream::BufferedOutStream(int bufSize_, int maxBufSize_)
    : bufSize(bufSize_ < 0 ? DefaultBufSize : bufSize_),
      maxBufSize(std::max(maxBufSize_ < 0 ? MaxOutBufferSize.getValue() : maxBufSize_, bufSize)),
      buffer(bufSize ? new uint8_t[bufSize] : nullptr), written(buffer) {
  ptr = buffer;
  end = buffer + std::min(bufSize, MaxWindow);
}

BufferedOutStream::~BufferedOutStream() {
  if (buffer)
    plat::wipeMemory(buffer, bufSize);
  delete[] buffer;
}

int BufferedOutStream::length() {
  return posAdd(total, ptr - buffer);
}

int BufferedOutStream::pendingBytes() {
  return static_cast<int>(ptr - written);
}

int BufferedOutStream::spaceAvailable() {
  // The free room after ptr, the delivered room before written, and the growth still allowed.
  return maxBufSize - pendingBytes();
}

void BufferedOutStream::setThrowErrors(bool throwErrors_) {
  throwErrors = throwErrors_;
}

// Call this with nothing pending: everything up to ptr is counted as gone, so undelivered bytes
// would be lost.
void BufferedOutStream::resetBuffer() {
  total = posAdd(total, ptr - buffer);
  ptr = written = buffer;
  end = buffer + std::min(bufSize, MaxWindow);
}

bool BufferedOutStream::writePending(bool wait) {
  while (written < ptr) {
    int n = writeSome(written, static_cast<int>(ptr - written), wait);
    if (n == 0)
      return false;
    written += n;
  }
  return true;
}

bool BufferedOutStream::flushBuffer(bool wait) {
  if (!writePending(wait))
    return false;
  resetBuffer();
  return true;
}

bool BufferedOutStream::writeOnce(bool wait) {
  int n = writeSome(written, static_cast<int>(ptr - written), wait);
  written += n;
  return n > 0;
}

void BufferedOutStream::flush() {
  flushBuffer(blocking);
}

void BufferedOutStream::grow() {
  // Doubling in 64 bits keeps a large bufSize from overflowing int. With a maximum of 66536 the
  // sizes run 16384, 32768, 65536, 66536.
  int newSize = static_cast<int>(std::min(2LL * bufSize, static_cast<long long>(maxBufSize)));
  int pending = pendingBytes();
  uint8_t* grown = new uint8_t[newSize];
  memcpy(grown, written, pending);
  // The delivered bytes are not copied, so they move into total here and length() stays the same.
  total = posAdd(total, written - buffer);
  plat::wipeMemory(buffer, bufSize);
  delete[] buffer;
  buffer = written = grown;
  ptr = buffer + pending;
  bufSize = newSize;
}

int BufferedOutStream::overrun(int itemSize, int nItems) {
  if (bufSize == 0)
    throw OutStreamFull();
  if (itemSize > maxBufSize)
    throw plat::Exception("BufferedOutStream overrun: buffer size exceeded");
  flushBuffer(false);
  // Each round either enlarges the array or delivers at least one byte, so the loop ends.
  while ((buffer + bufSize - ptr) + (written - buffer) < itemSize) {
    if (bufSize < maxBufSize)
      grow();
    else if (!writeOnce(true))
      throw plat::Exception("BufferedOutStream overrun: unable to write");
  }
  // Delivered bytes are dropped from the front once the room after ptr would cut the window
  // short; moving the pending bytes down on every call would copy a lagging peer's backlog
  // again for every window written.
  if (written != buffer && buffer + bufSize - ptr < std::max(itemSize, MaxWindow)) {
    int pending = pendingBytes();
    // Source and target can overlap, which memcpy does not allow.
    memmove(buffer, written, pending);
    total = posAdd(total, written - buffer);
    written = buffer;
    ptr = buffer + pending;
  }
  // With bufSize 65536 and ptr at offset 20000, end lands at offset 36384.
  end = buffer + std::min(bufSize, static_cast<int>(ptr - buffer) + MaxWindow);
  return std::min(nItems, static_cast<int>(end - ptr) / itemSize);
}

// Passing one size as both start and maximum means overrun finds no growth left and waits for the
// sink instead.
BufferedNBOutStream::BufferedNBOutStream(int bufSize)
    : BufferedOutStream(bufSize < 0 ? DefaultBufSize : bufSize, bufSize < 0 ? DefaultBufSize : bufSize) {}

int BufferedNBOutStream::spaceAvailable() {
  return INT_MAX;
}

void BufferedLazyOutStream::setNonBlocking(bool nonBlocking) {
  blocking = !nonBlocking;
  writePending(blocking);
}

} // namespace rdr
