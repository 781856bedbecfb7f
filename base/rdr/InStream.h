// Byte input with big-endian reads and checkpoints, so that a parser that runs out of data can
// give up with BlockException and start again from its checkpoint once more data has arrived.
#pragma once

#include <cstdint>
#include <string>

#include "base/plat/DString.h"
#include "base/plat/String.h"
#include "base/plat/strutil.h"

namespace rdr {

class InStream {
public:
  InStream() = default;
  virtual ~InStream();
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;

  // Bytes consumed since the stream began.
  virtual int pos() = 0;
  virtual void setCheckpoint();
  virtual void rewindToCheckpoint();
  // Rewinds to the checkpoint and skips forward so that the next byte read is at position.
  virtual void reposition(int position);
  virtual bool atEnd();
  // Makes needed more bytes readable if it can; false when the source has none now.
  virtual bool overrun(int needed) = 0;
  // Removes n bytes that were read after the checkpoint and end skipped bytes before the read
  // position, as though they had never arrived: a rewind no longer returns them and later
  // positions count without them. False (and nothing changes) when the stream cannot.
  virtual bool eraseRead(int n, int skipped);

  // Makes at least one more byte readable, trying for n. When the source has nothing now the
  // stream goes back to its checkpoint, then throws BlockException (wait) or returns false.
  bool ensureBytes(bool wait, int n);
  int nUnread() const { return static_cast<int>(end - ptr); }
  const uint8_t* getPtr() const { return ptr; }
  const uint8_t* getEnd() const { return end; }

  uint8_t readU8() {
    if (ptr == end)
      ensureBytes(true, 1);
    return *ptr++;
  }
  uint16_t readU16() {
    uint8_t scratch[2];
    const uint8_t* p = take(scratch, 2);
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
  }
  uint32_t readU32() {
    uint8_t scratch[4];
    const uint8_t* p = take(scratch, 4);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  uint64_t readU64() {
    uint8_t scratch[8];
    const uint8_t* p = take(scratch, 8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v = v << 8 | p[i];
    return v;
  }
  int32_t readS32() { return static_cast<int32_t>(readU32()); }

  // Consumes n bytes: a pointer into the buffer when they are (or become) contiguous there,
  // else scratch holding a copy.
  const void* readBytesPtr(void* scratch, int n);
  void readBytes(void* dest, int n);
  void skip(int n);
  // Consumes n bytes that are already buffered.
  const uint8_t* takeBytes(int n);
  void setPtr(const uint8_t* p);
  // Whole items of itemSize buffered now, at most *nItems; null when not even one can be had.
  const uint8_t* getItems(int itemSize, int* nItems, bool wait);
  // As getItems with waiting; one item copied into dest when it straddles a refill.
  const uint8_t* readItems(uint8_t* dest, int itemSize, int* nItems);

  // Strings with a U8 or U32 length; fixUtf8 repairs invalid UTF-8 with U+FFFD.
  plat::String readShortString(bool fixUtf8);
  plat::String readString(unsigned maxLen, bool fixUtf8);
  plat::String readStringBody(int len, bool fixUtf8);
  plat::SecureString readShortSecureString(bool fixUtf8);
  std::string readShortStdString(bool fixUtf8);
  std::string readStdString(unsigned maxLen, bool fixUtf8);
  // out gets exactly len bytes and a NUL (capacity len + 1), repaired when fixUtf8.
  void readFixedString(int len, plat::DString& out, bool fixUtf8);
  // One line: '\n' ends it and is not stored, every '\r' is dropped, a NUL sets *sawNul and is
  // stored. The end of the stream or message ends a last line that has bytes. More than maxLen
  // bytes (0: 262144) throw StringTooLongException and leave out empty. With checkUtf8 the line
  // is repaired and the result is false when it needed repair.
  bool readLine(plat::DString& out, int maxLen, bool* sawNul, bool checkUtf8);
  // Returns the index of the first NUL among the len bytes copied, or -1.
  int readBytesFindNul(uint8_t* dest, unsigned len);
  // A value below bound without modulo bias (bound 0: any U32).
  unsigned readU32Below(unsigned bound);

  // True: checkpoints are set by the parser and a rewind goes back to the last one. False: the
  // checkpoint follows the read position and nothing read is kept for a rewind.
  bool rewindable = true;

protected:
  const uint8_t* ptr = nullptr;
  const uint8_t* end = nullptr;
  // A refill keeps every byte from here on.
  const uint8_t* checkpointPtr = nullptr;
  int checkpointPos = 0;

private:
  const uint8_t* take(uint8_t* scratch, int n) {
    if (end - ptr >= n) {
      const uint8_t* p = ptr;
      ptr += n;
      return p;
    }
    return static_cast<const uint8_t*>(readBytesPtr(scratch, n));
  }
  uint32_t readStringLength(unsigned maxLen);
};

} // namespace rdr
