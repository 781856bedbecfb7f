#include "tools/coredouble/Wire.h"

#include <algorithm>

namespace coredouble {

WireWriter& WireWriter::u8(unsigned value) {
  bytes.push_back(static_cast<uint8_t>(value));
  return *this;
}

WireWriter& WireWriter::u16(unsigned value) {
  return u8(value >> 8).u8(value);
}

WireWriter& WireWriter::u32(uint32_t value) {
  return u16(value >> 16).u16(value & 0xffff);
}

WireWriter& WireWriter::u64(uint64_t value) {
  return u32(static_cast<uint32_t>(value >> 32)).u32(static_cast<uint32_t>(value));
}

WireWriter& WireWriter::str8(const std::string& text) {
  size_t len = std::min<size_t>(text.size(), 255);
  u8(static_cast<unsigned>(len));
  return raw(text.data(), len);
}

WireWriter& WireWriter::str32(const std::string& text) {
  u32(static_cast<uint32_t>(text.size()));
  return raw(text.data(), text.size());
}

WireWriter& WireWriter::raw(const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bytes.insert(bytes.end(), p, p + len);
  return *this;
}

void WireReader::need(size_t len) const {
  if (left() < len)
    throw DecodeError("body ends early");
}

unsigned WireReader::u8() {
  need(1);
  return data[pos++];
}

unsigned WireReader::u16() {
  unsigned high = u8();
  return (high << 8) | u8();
}

uint32_t WireReader::u32() {
  uint32_t high = u16();
  return (high << 16) | u16();
}

uint64_t WireReader::u64() {
  uint64_t high = u32();
  return (high << 32) | u32();
}

bool WireReader::flag(const char* what) {
  unsigned value = u8();
  if (value > 1)
    throw DecodeError(std::string(what) + " is " + std::to_string(value) + ", not 0 or 1");
  return value == 1;
}

std::string WireReader::str8() {
  return raw(u8());
}

std::string WireReader::str32(uint32_t max) {
  uint32_t len = u32();
  if (len > max)
    throw DecodeError("string of " + std::to_string(len) + " bytes exceeds " +
                      std::to_string(max));
  return raw(len);
}

std::string WireReader::raw(size_t len) {
  need(len);
  std::string text(reinterpret_cast<const char*>(data.data() + pos), len);
  pos += len;
  return text;
}

Bytes messageContent(const std::string& name, const Bytes& body) {
  WireWriter w;
  w.str8(name).raw(body.data(), body.size());
  return w.bytes;
}

Bytes frameContent(const Bytes& content, size_t maxFrame) {
  maxFrame = std::clamp<size_t>(maxFrame, 1, 0x7fff);
  WireWriter w;
  size_t pos = 0;
  do {
    size_t len = std::min(maxFrame, content.size() - pos);
    bool last = pos + len == content.size();
    w.u16(static_cast<unsigned>(len) | (last ? 0x8000 : 0));
    w.raw(content.data() + pos, len);
    pos += len;
  } while (pos < content.size());
  return w.bytes;
}

void Deframer::feed(const uint8_t* data, size_t len) {
  if (pos > 0 && pos == buffer.size()) {
    buffer.clear();
    pos = 0;
  }
  buffer.insert(buffer.end(), data, data + len);
}

bool Deframer::next(Bytes& content) {
  while (buffer.size() - pos >= 2) {
    unsigned header = (buffer[pos] << 8) | buffer[pos + 1];
    size_t len = header & 0x7fff;
    if (buffer.size() - pos - 2 < len)
      return false;
    if (len > maxFramePayload)
      faults.push_back("frame of " + std::to_string(len) + " bytes");
    else if (len == 0 && !(header & 0x8000))
      faults.push_back("empty frame inside a message");
    partial.insert(partial.end(), buffer.begin() + pos + 2, buffer.begin() + pos + 2 + len);
    pos += 2 + len;
    inMessage = true;
    if (header & 0x8000) {
      content.swap(partial);
      partial.clear();
      inMessage = false;
      return true;
    }
  }
  return false;
}

} // namespace coredouble
