// Writes messages as frames: a header, then payload written in place in the underlying
// stream's buffer, in the space after the header's reserved bytes.
#pragma once

#include "base/rdr/OutStream.h"

namespace rdr {

class FramedOutStream : public OutStream {
public:
  FramedOutStream(OutStream* underlying, int maxFrame, int hdrSize);

  // Payload bytes written so far.
  int length() override;
  // In a message: sends the open frame (not as the last), flushes the underlying stream and
  // opens a new frame.
  void flush() override;
  OutStream* underlying() override;
  int spaceAvailable() override;
  bool shutdownWrite() override;
  void setThrowErrors(bool throwErrors) override;
  // Closes the open frame and opens a new one with room for the item.
  int overrun(int itemSize, int nItems) override;
  // Writes the header at ptr and advances ptr by hdrSize.
  virtual void writeHeader(int payloadLen, bool lastOfMsg, bool firstOfMsg) = 0;

  // Attaches to out (null detaches). Of a message in progress, the frames already closed stay
  // in the old stream and the open frame is dropped.
  void setUnderlying(OutStream* out);
  void startMsg();
  void endFrame(bool lastOfMsg);
  void endMsg(bool flush);
  // Drops a message that its writer left open (it threw half-way) when none of its frames has
  // been closed yet: nothing of it reaches the underlying stream, and the result is true.
  // Otherwise the result is false and the message stays open: ending it would hand the reader
  // a shortened message that looks whole, so the caller must give up the underlying stream.
  bool abandonMsg();

  bool isInMsg() const { return inMsg; }

protected:
  void startFrame(int minBytes);

  // Largest payload of a frame.
  const int maxFrame;
  const int hdrSize;
  bool inMsg = false;
  bool inFrame = false;
  // The open frame is the message's first.
  bool firstFrame = false;
  // Payload bytes written in closed frames.
  int total = 0;
  // Not owned.
  OutStream* lower;
};

} // namespace rdr
