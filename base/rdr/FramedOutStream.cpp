/*
 * Payload goes straight into the lower stream's buffer, hdrSize bytes past its write position,
 * which stays put while the frame is open. endFrame() returns to the reserved bytes, writes the
 * header now that the length is known and moves the lower position past the payload. flush() and
 * overrun() close the open frame and start another; endMsg() closes it as the last. Anything else
 * written to the lower stream while a frame is open would land on the reserved bytes and the
 * payload.
 */
#include "base/rdr/FramedOutStream.h"

#include <algorithm>

#include "base/plat/Assertion.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/streamPos.h"

namespace rdr {

FramedOutStream::FramedOutStream(OutStream* underlying, int maxFrame_, int hdrSize_)
    : maxFrame(maxFrame_), hdrSize(hdrSize_), lower(underlying) {}

int FramedOutStream::length() {
  if (inMsg && inFrame)
    return posAdd(total, ptr - (lower->getPtr() + hdrSize));
  return total;
}

void FramedOutStream::flush() {
  if (inMsg) {
    endFrame(false);
    lower->flush();
    startFrame(1);
  } else if (lower) {
    lower->flush();
  }
}

OutStream* FramedOutStream::underlying() {
  return lower ? lower->underlying() : this;
}

int FramedOutStream::spaceAvailable() {
  // With 3 bytes free below and a 4-byte header the answer is 0, not -1.
  return lower ? std::max(lower->spaceAvailable() - hdrSize, 0) : 0;
}

bool FramedOutStream::shutdownWrite() {
  return lower && lower->shutdownWrite();
}

void FramedOutStream::setThrowErrors(bool) {}

int FramedOutStream::overrun(int itemSize, int nItems) {
  endFrame(false);
  startFrame(itemSize);
  // Only whole items count: 10 bytes of room take 2 items of 4 bytes, and the writer comes back
  // for the rest.
  return std::min(nItems, static_cast<int>(end - ptr) / itemSize);
}

void FramedOutStream::setUnderlying(OutStream* out) {
  lower = out;
  inMsg = inFrame = false;
  ptr = end = nullptr;
}

void FramedOutStream::startMsg() {
  if (inMsg)
    throw FrameException("FramedOutStream::startMsg: already in msg");
  PLAT_ASSERT(lower);
  startFrame(1);
  firstFrame = true;
  inMsg = true;
}

void FramedOutStream::startFrame(int minBytes) {
  PLAT_ASSERT(!inFrame);
  // A framed underlying stream closes its own frame and opens one with that much room.
  if (lower->getEnd() - lower->getPtr() < hdrSize + minBytes)
    lower->overrun(hdrSize + minBytes, 1);
  ptr = lower->getPtr() + hdrSize;
  end = ptr + std::min(static_cast<std::ptrdiff_t>(maxFrame), lower->getEnd() - ptr);
  inFrame = true;
}

void FramedOutStream::endFrame(bool lastOfMsg) {
  if (!inFrame)
    throw FrameException("FramedOutStream::endFrame: not in frame");
  inFrame = false;
  uint8_t* header = lower->getPtr();
  int payloadLen = static_cast<int>(ptr - (header + hdrSize));
  // An empty frame that is not the last leaves no trace, so a flush with nothing written sends no
  // header. firstFrame then stays set, and the next frame is still marked as the message's first.
  if (payloadLen > 0 || lastOfMsg) {
    ptr = header;
    if (end - ptr < hdrSize)
      throw FrameException("FramedOutStream::endFrame: no space for header");
    writeHeader(payloadLen, lastOfMsg, firstFrame);
    PLAT_ASSERT(ptr == lower->getPtr() + hdrSize);
    total = posAdd(total, payloadLen);
    lower->setPtr(ptr + payloadLen);
    firstFrame = false;
  }
  ptr = end = lower->getPtr();
}

void FramedOutStream::endMsg(bool flush) {
  if (!inFrame)
    throw FrameException("FramedOutStream::endMsg: not in frame");
  endFrame(true);
  inMsg = false;
  if (flush) {
    lower->flush();
    // The flush may have changed the lower write position, so the empty window is taken from it
    // afresh.
    ptr = end = lower->getPtr();
  }
}

bool FramedOutStream::abandonMsg() {
  PLAT_ASSERT(inMsg);
  if (!firstFrame)
    return false;
  // The lower position has not moved since the message began, so forgetting the window is enough
  // to drop the payload.
  inMsg = inFrame = false;
  ptr = end = lower->getPtr();
  return true;
}

} // namespace rdr
