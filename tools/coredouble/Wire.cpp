/*
 * Writes and reads big-endian fields by building each wider integer from two of the next smaller
 * size, down to single bytes. Strings add a length and go through raw(). Reads check the remaining
 * bytes before taking them and throw DecodeError when too few are left.
 */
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
  // The length byte and the copied bytes use the same cut, so a 300-byte text is written as 255
  // and stays readable.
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
  // The high byte is read in its own statement because C++ does not fix the order in which the
  // operands of | are evaluated.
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
  // Checked before raw(), so an excessive length is reported as such even when the body is also
  // too short.
  if (len > max)
    throw DecodeError("string of " + std::to_string(len) + " bytes exceeds " +
                      std::to_string(max));
  return raw(len);
}

std::string WireReader::raw(size_t len) {
  // Must come before the copy, which would otherwise read past the block.
  need(len);
  std::string text(reinterpret_cast<const char*>(data.data() + pos), len);
  pos += len;
  return text;
}

} // namespace coredouble
