/*
 * Manages the window of buffered input between a source and its readers. Bytes before
 * checkpointPtr may be dropped, those up to ptr can be reread, and those up to end are unread. A
 * refill moves the window to the front of the buffer and then calls readData, while offset keeps
 * stream positions steady.
 */
#include "base/rdr/BufferedInStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/plat/Exception.h"
#include "base/plat/strutil.h"
#include "base/rdr/OutStream.h"
#include "base/rdr/streamPos.h"

namespace rdr {

// bufSize is declared before buffer, so it is already set when the allocation reads it.
BufferedInStream::BufferedInStream(int size)
    : bufSize(size < 0 ? DefaultBufSize : size), buffer(bufSize ? new uint8_t[bufSize] : nullptr) {
  ptr = end = checkpointPtr = buffer;
}

BufferedInStream::BufferedInStream(BufferedInStream&& other) noexcept
    : offset(other.offset), bufSize(std::exchange(other.bufSize, 0)),
      buffer(std::exchange(other.buffer, nullptr)) {
  ptr = std::exchange(other.ptr, nullptr);
  end = std::exchange(other.end, nullptr);
  checkpointPtr = std::exchange(other.checkpointPtr, nullptr);
  checkpointPos = other.checkpointPos;
  rewindable = other.rewindable;
}

BufferedInStream::~BufferedInStream() {
  if (buffer)
    plat::wipeMemory(buffer, bufSize);
  delete[] buffer;
}

int BufferedInStream::pos() {
  return posAdd(offset, ptr - buffer);
}

bool BufferedInStream::overrun(int needed) {
  if (checkpointPtr != buffer) {
    std::ptrdiff_t dropped = checkpointPtr - buffer;
    memmove(buffer, checkpointPtr, end - checkpointPtr);
    offset = posAdd(offset, dropped);
    ptr -= dropped;
    end -= dropped;
    checkpointPtr = buffer;
  }
  const uint8_t* bufEnd = buffer + bufSize;
  // The request is capped at the room behind ptr, so true can mean that fewer than needed bytes
  // are ready.
  int target = std::min(needed, static_cast<int>(bufEnd - ptr));
  while (end - ptr < target) {
    int got = readData(const_cast<uint8_t*>(end), static_cast<int>(bufEnd - end));
    // Bytes fetched by earlier rounds stay buffered, as end has already moved over them.
    if (got == 0)
      return false;
    end += got;
  }
  return true;
}

bool BufferedInStream::eraseRead(int n, int skipped) {
  if (n <= 0 || skipped < 0 || ptr - checkpointPtr < static_cast<std::ptrdiff_t>(n) + skipped)
    return false;
  // The bytes read since the checkpoint close up behind the erased ones; the checkpoint moves
  // up with them and keeps its position.
  const uint8_t* erased = ptr - skipped - n;
  // With the checkpoint at index 2, ptr at 10, n 3 and skipped 1, bytes 2 to 5 move to 5 to 8 over
  // the erased 6 to 8. The checkpoint becomes 5 and offset drops by 3.
  uint8_t* kept = const_cast<uint8_t*>(checkpointPtr);
  memmove(kept + n, kept, erased - checkpointPtr);
  checkpointPtr += n;
  offset = posAdd(offset, -static_cast<std::ptrdiff_t>(n));
  return true;
}

void BufferedInStream::clear() {
  ptr = end = checkpointPtr = buffer;
}

void BufferedInStream::saveUnread(OutStream& out) {
  out.writeU32(nUnread());
  out.writeBytes(ptr, nUnread());
}

void BufferedInStream::loadUnread(InStream& from) {
  uint32_t count = from.readU32();
  if (count == 0 || count >= 0x80000000u)
    return;
  // Only the space after end counts, as nothing is compacted here. The check comes before the
  // read, so a refusal leaves the buffered bytes untouched.
  if (!buffer || count > static_cast<uint32_t>(buffer + bufSize - end))
    throw plat::Exception("Too much data for InStream buffer");
  from.readBytes(const_cast<uint8_t*>(end), static_cast<int>(count));
  end += count;
}

void BufferedNonBlockableInStream::checkpoint(bool nonBlocking_) {
  nonBlocking = nonBlocking_;
  setCheckpoint();
  if (nonBlocking)
    rewindable = true;
}

} // namespace rdr
