// Byte output with big-endian integers and length-prefixed strings, written into a window
// [ptr, end) that overrun refills or extends when it runs out.
#pragma once

#include <cstdint>

namespace rdr {

class OutStream {
public:
  OutStream() = default;
  virtual ~OutStream();
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;

  virtual void writeBytes(const void* data, int len);
  // Bytes written into the stream since it was made or emptied.
  virtual int length() = 0;
  virtual void flush();
  // The stream that finally receives the bytes.
  virtual OutStream* underlying();
  // Bytes accepted but not yet delivered to the sink.
  virtual int pendingBytes();
  // How much more can be accepted.
  virtual int spaceAvailable() = 0;
  // Ends the sink's output direction; false when the sink has none.
  virtual bool shutdownWrite();
  virtual void setThrowErrors(bool throwErrors);
  // Makes room for at least one item and returns how many of nItems now fit.
  virtual int overrun(int itemSize, int nItems) = 0;

  void writeU8(uint8_t v) {
    if (ptr == end)
      overrun(1, 1);
    *ptr++ = v;
  }
  void writeU16(uint16_t v) {
    if (end - ptr < 2)
      overrun(2, 1);
    ptr[0] = static_cast<uint8_t>(v >> 8);
    ptr[1] = static_cast<uint8_t>(v);
    ptr += 2;
  }
  void writeU32(uint32_t v) {
    if (end - ptr < 4)
      overrun(4, 1);
    for (int i = 0; i < 4; ++i)
      ptr[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    ptr += 4;
  }
  void writeU64(uint64_t v) {
    if (end - ptr < 8)
      overrun(8, 1);
    for (int i = 0; i < 8; ++i)
      ptr[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    ptr += 8;
  }
  void writeS32(int32_t v) { writeU32(static_cast<uint32_t>(v)); }

  // U32 length (s up to its NUL, at most maxLen when maxLen >= 0; null: 0), then the bytes.
  void writeString(const char* s, int maxLen = -1);
  // U8 length, then the bytes; a text longer than 255 bytes is cut.
  void writeShortString(const char* s);
  void setPtr(uint8_t* p);
  // Advances over n bytes without writing them.
  void skip(int n);

  uint8_t* getPtr() const { return ptr; }
  uint8_t* getEnd() const { return end; }

protected:
  uint8_t* ptr = nullptr;
  uint8_t* end = nullptr;
};

} // namespace rdr
