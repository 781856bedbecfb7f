// Presents the payload of one framed message as an input stream: reads cross frame boundaries
// unseen, run into EndOfMsg at the message's end, and keep the checkpoint contract across
// frames, reading in place from the underlying stream's buffer.
#pragma once

#include "base/rdr/InStream.h"

namespace rdr {

class OutStream;

class FramedInStream : public InStream {
public:
  explicit FramedInStream(InStream* underlying);

  int pos() override;
  // In a message: commits what was read, in the underlying stream too.
  void setCheckpoint() override;
  void rewindToCheckpoint() override;
  // True when the last frame is reached and used up.
  bool atEnd() override;
  bool overrun(int needed) override;
  virtual void readHeader(int* frameSize, bool* lastFrame) = 0;

  // Attaches to in (null detaches) and leaves any message.
  void setUnderlying(InStream* in);
  // Reads the first header of the next message; false (or BlockException with wait) when it
  // has not arrived yet. The checkpoint is then the start of the message's payload.
  bool startMsg(bool wait);
  // Throws FrameException when payload is left unread; else commits and leaves the message.
  void endMsg();
  // Consumes and commits the rest of the message; the caller then calls endMsg.
  void skipMsg();
  // Writes the rest of the message to out, committing chunk by chunk.
  void copyMsgTo(OutStream& out);

  bool inMsg() const { return inMsg_; }

protected:
  // Not owned.
  InStream* lower;

private:
  // Bytes of empty frame headers held before they are erased.
  static constexpr int MaxEmptyRun = 1024;

  // Walks over frame headers to a frame with payload left, or to the last frame.
  bool nextFrame(bool wait);
  // Moves the underlying stream's read position up to ptr without setting a checkpoint.
  void sync();
  void commit();
  void recomputeWindow();
  // Consumes the rest of the message in chunks, each handed to out when given.
  void drainMsg(OutStream* out);

  bool inMsg_ = false;
  bool lastFrame = false;
  bool savedLastFrame = false;
  // Payload bytes of the current frame not yet consumed.
  int frameSize = 0;
  int savedFrameSize = 0;
  // Payload bytes consumed before ptr, over the stream's life.
  int msgPos = 0;
  int savedMsgPos = 0;
};

} // namespace rdr
