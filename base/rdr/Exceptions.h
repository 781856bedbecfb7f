// The errors of the byte streams: end of data, end of message, a read that would block, broken
// framing, a full output stream and an overlong string.
#pragma once

#include "base/plat/Exception.h"

namespace rdr {

// "End of in-memory input stream", "End of IO stream" or "End of file".
class EndOfStream : public plat::Exception {
public:
  explicit EndOfStream(const char* text);
};

// A read past the payload of a framed message.
class EndOfMsg : public plat::Exception {
public:
  EndOfMsg();
};

// A read that cannot be satisfied without waiting; the stream is back at its checkpoint.
class BlockException : public plat::Exception {
public:
  BlockException();
};

class FrameException : public plat::Exception {
public:
  explicit FrameException(const char* text);
};

class OutStreamFull : public plat::Exception {
public:
  OutStreamFull();
};

class StringTooLongException : public plat::Exception {
public:
  StringTooLongException();
};

} // namespace rdr
