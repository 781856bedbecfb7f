// The agent channel's bytes as the server-core double sees them: big-endian fields, V4 frames,
// and the cutting of a received byte stream into message contents. Written from the channel's
// wire description alone, so that it checks the agent rather than sharing its code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace coredouble {

using Bytes = std::vector<uint8_t>;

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

// Largest frame payload a writer uses.
constexpr size_t maxFramePayload = 32766;

// Message content: U8 name length (names cut at 255 bytes), the name, the body.
Bytes messageContent(const std::string& name, const Bytes& body);
// The content as V4 frames of at most maxFrame payload bytes each (at least 1); an empty content
// is one empty last frame.
Bytes frameContent(const Bytes& content, size_t maxFrame = maxFramePayload);

// Collects frames from received bytes and hands out whole message contents in order.
class Deframer {
public:
  void feed(const uint8_t* data, size_t len);
  // Moves the next complete message's content into content; false until its last frame is in.
  bool next(Bytes& content);
  // Whether received bytes belong to a message that is not complete yet.
  bool midMessage() const { return inMessage || pos < buffer.size(); }

  // Frames that break the writer's rules: payloads above maxFramePayload, and empty frames that
  // are not the last of their message.
  std::vector<std::string> faults;

private:
  Bytes buffer;
  size_t pos = 0;
  Bytes partial;
  bool inMessage = false;
};

} // namespace coredouble
