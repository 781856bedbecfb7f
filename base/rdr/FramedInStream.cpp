/*
 * Reads go through a window from ptr to end that lies in the lower stream's own buffer, so payload
 * is not copied. sync() charges the bytes consumed to the frame and moves the lower read position;
 * recomputeWindow() must follow whatever may refill or move the lower buffer. commit() saves the
 * frame state together with a lower checkpoint, and a rewind restores both, since either alone
 * would misread the next header. A message runs from startMsg() through the reads to endMsg().
 */
#include "base/rdr/FramedInStream.h"

#include <algorithm>

#include "base/plat/Assertion.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/OutStream.h"
#include "base/rdr/streamPos.h"

namespace rdr {

FramedInStream::FramedInStream(InStream* underlying) : lower(underlying) {}

int FramedInStream::pos() {
  if (inMsg_)
    return posAdd(msgPos, ptr - lower->getPtr());
  return msgPos;
}

void FramedInStream::setCheckpoint() {
  if (inMsg_)
    commit();
}

void FramedInStream::rewindToCheckpoint() {
  if (!inMsg_)
    return;
  lower->rewindToCheckpoint();
  lastFrame = savedLastFrame;
  frameSize = savedFrameSize;
  msgPos = savedMsgPos;
  recomputeWindow();
}

void FramedInStream::sync() {
  // This difference means something only while ptr points into the lower stream's present buffer.
  int consumed = static_cast<int>(ptr - lower->getPtr());
  frameSize -= consumed;
  PLAT_ASSERT(frameSize >= 0);
  msgPos = posAdd(msgPos, consumed);
  lower->setPtr(ptr);
}

void FramedInStream::commit() {
  sync();
  lower->setCheckpoint();
  checkpointPos = pos();
  savedMsgPos = msgPos;
  savedLastFrame = lastFrame;
  savedFrameSize = frameSize;
}

void FramedInStream::recomputeWindow() {
  if (inMsg_ && lower) {
    ptr = lower->getPtr();
    // With 100 bytes buffered and 40 left in the frame, 40 are readable; with 500 left in the
    // frame, 100 are.
    end = ptr + std::min(lower->nUnread(), frameSize);
    PLAT_ASSERT(end >= ptr);
  } else {
    ptr = end = nullptr;
  }
}

bool FramedInStream::nextFrame(bool wait) {
  sync();
  // Empty frames carry nothing: their headers are erased from the underlying buffer once read,
  // so that any number of them fits between the checkpoint and the read position.
  int emptyRun = 0;
  auto eraseEmptyRun = [&](int skipped) {
    if (emptyRun > 0)
      lower->eraseRead(emptyRun, skipped);
    emptyRun = 0;
  };
  try {
    while (!lastFrame) {
      if (frameSize > 0)
        break;
      // A failing ensureBytes() takes the lower stream back to its checkpoint, so the run is
      // erased first, while it still ends at the read position.
      if (lower->nUnread() == 0 || emptyRun >= MaxEmptyRun)
        eraseEmptyRun(0);
      if (lower->nUnread() == 0 && !lower->ensureBytes(wait, 1)) {
        recomputeWindow();
        return false;
      }
      int before = lower->pos();
      readHeader(&frameSize, &lastFrame);
      int headerSize = posDiff(lower->pos(), before);
      // Three empty headers of 4 bytes and then a frame with payload give a run of 12, erased with
      // 4 skipped: the last header stays, because a rewind has to read it again.
      if (frameSize == 0 && !lastFrame)
        emptyRun += headerSize;
      else
        eraseEmptyRun(headerSize);
    }
  } catch (...) {
    recomputeWindow();
    throw;
  }
  recomputeWindow();
  return true;
}

bool FramedInStream::atEnd() {
  PLAT_ASSERT(inMsg_);
  try {
    nextFrame(true);
  } catch (BlockException&) {
    rewindToCheckpoint();
    throw;
  }
  // The walk stops only at a frame with payload or at the last frame, so 0 means that the message
  // is used up.
  return frameSize == 0;
}

bool FramedInStream::overrun(int needed) {
  PLAT_ASSERT(inMsg_);
  sync();
  bool result = true;
  try {
    // If the frame holds fewer than needed but the window is not empty, nothing is fetched and the
    // result is still true: with 2 bytes left of a 4-byte read, the caller takes those 2 and asks
    // again.
    if (frameSize >= needed) {
      if (lower->nUnread() < needed)
        result = lower->ensureBytes(false, needed);
    } else if (ptr == end) {
      if (!nextFrame(false))
        result = false;
      else if (frameSize == 0)
        throw EndOfMsg();
      else if (lower->nUnread() == 0)
        result = lower->ensureBytes(false, 1);
    }
  } catch (...) {
    recomputeWindow();
    throw;
  }
  recomputeWindow();
  return result;
}

void FramedInStream::setUnderlying(InStream* in) {
  lower = in;
  inMsg_ = false;
  ptr = end = nullptr;
}

bool FramedInStream::startMsg(bool wait) {
  if (inMsg_)
    return true;
  PLAT_ASSERT(lower);
  if (!wait && lower->nUnread() == 0 && !lower->ensureBytes(false, 1))
    return false;
  try {
    readHeader(&frameSize, &lastFrame);
  } catch (BlockException&) {
    if (wait)
      throw;
    return false;
  }
  inMsg_ = true;
  recomputeWindow();
  // The window has to be set before this, as commit() starts by measuring ptr against the lower
  // read position.
  commit();
  return true;
}

void FramedInStream::endMsg() {
  if (!atEnd())
    throw FrameException("FramedInStream::endMsg: data left in msg");
  commit();
  inMsg_ = false;
  recomputeWindow();
}

void FramedInStream::drainMsg(OutStream* out) {
  while (!atEnd()) {
    if (ptr == end)
      ensureBytes(true, 1);
    if (out)
      out->writeBytes(ptr, nUnread());
    ptr = end;
    // Committing here means that a later BlockException rewinds to the end of this chunk, so out
    // does not get it twice.
    commit();
  }
}

void FramedInStream::skipMsg() {
  drainMsg(nullptr);
}

void FramedInStream::copyMsgTo(OutStream& out) {
  drainMsg(&out);
}

} // namespace rdr
