// The agent channel's bytes as the server-core double sees them: big-endian fields, V4 frames,
// and the cutting of a received byte stream into message contents. Written from the channel's
// wire description alone, so that it checks the agent rather than sharing its code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/V4Frames.h"

namespace coredouble {

using testsupport::Bytes;

// A body or frame that does not fit the wire description.
class DecodeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class WireWriter {
public:
  WireWriter& u8(unsigned value);
  WireWriter& u16(unsigned value);
  WireWriter& u32(uint32_t value);
  WireWriter& u64(uint64_t value);
  WireWriter& s32(int32_t value) { return u32(static_cast<uint32_t>(value)); }
  // U8 length and at most 255 bytes.
  WireWriter& str8(const std::string& text);
  // U32 length and the bytes.
  WireWriter& str32(const std::string& text);
  WireWriter& raw(const void* data, size_t len);

  Bytes bytes;
};

// Reads fields from a block; running past its end throws DecodeError "body ends early".
class WireReader {
public:
  explicit WireReader(const Bytes& data, size_t start = 0) : data(data), pos(start) {}

  unsigned u8();
  unsigned u16();
  uint32_t u32();
  uint64_t u64();
  int32_t s32() { return static_cast<int32_t>(u32()); }
  int16_t s16() { return static_cast<int16_t>(u16()); }
  // A U8 that must be 0 or 1.
  bool flag(const char* what);
  std::string str8();
  // A U32 length above max throws DecodeError.
  std::string str32(uint32_t max);
  std::string raw(size_t len);
  size_t left() const { return data.size() - pos; }

private:
  void need(size_t len) const;

  const Bytes& data;
  size_t pos;
};

// The framing is the tests' shared codec.
using testsupport::Deframer;
using testsupport::frameContent;
using testsupport::maxFramePayload;
using testsupport::messageContent;

} // namespace coredouble
