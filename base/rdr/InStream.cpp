/*
 * Reads take bytes from the window between ptr and end; when it is too short, ensureBytes() has
 * the subclass refill it through overrun(). If the source has nothing, the stream goes back to its
 * checkpoint and BlockException unwinds the parser, so a checkpoint belongs only where parsing can
 * begin again. Pointers handed out into the buffer should be used before the next read, which may
 * refill it.
 */
#include "base/rdr/InStream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "base/plat/Assertion.h"
#include "base/plat/utf8.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/streamPos.h"

namespace rdr {

InStream::~InStream() = default;

void InStream::setCheckpoint() {
  checkpointPos = pos();
  checkpointPtr = ptr;
}

void InStream::rewindToCheckpoint() {
  if (!rewindable)
    throw plat::Exception("Attempt to rewind a non-rewindable stream");
  ptr = checkpointPtr;
}

void InStream::reposition(int position) {
  // With the checkpoint at 100, position 130 rewinds and then skips 30 bytes, waiting for data if
  // the target has not arrived.
  int distance = posDiff(position, checkpointPos);
  if (distance < 0)
    throw plat::Exception("Can't reposition before checkpoint");
  rewindToCheckpoint();
  skip(distance);
}

bool InStream::atEnd() {
  return false;
}

bool InStream::eraseRead(int, int) {
  return false;
}

bool InStream::ensureBytes(bool wait, int n) {
  if (!rewindable)
    setCheckpoint();
  bool gotData;
  try {
    // A layered stream may throw BlockException from its own source; turning it into false gives
    // both kinds of shortage the same rewind below.
    gotData = overrun(n);
  } catch (BlockException&) {
    gotData = false;
  }
  if (gotData) {
    // True may come with fewer than n bytes but not with none: the loops in readBytes() and skip()
    // would otherwise spin without progress.
    if (ptr == end)
      throw plat::Exception("InStream overrun: buffer size exceeded");
    return true;
  }
  if (rewindable)
    rewindToCheckpoint();
  if (wait)
    throw BlockException();
  return false;
}

const void* InStream::readBytesPtr(void* scratch, int n) {
  if (nUnread() < n)
    ensureBytes(true, n);
  // Tested again because ensureBytes() promises one byte, not n. A 4-byte number split 2 and 2
  // between frames is gathered in scratch by readBytes().
  if (nUnread() >= n) {
    const uint8_t* p = ptr;
    ptr += n;
    return p;
  }
  readBytes(scratch, n);
  return scratch;
}

void InStream::readBytes(void* dest, int n) {
  uint8_t* out = static_cast<uint8_t*>(dest);
  while (n > 0) {
    // If this blocks, dest is partly filled and the stream is back at its checkpoint, so the whole
    // read must be repeated.
    if (ptr == end)
      ensureBytes(true, 1);
    int count = std::min(n, nUnread());
    memcpy(out, ptr, count);
    ptr += count;
    out += count;
    n -= count;
  }
}

void InStream::skip(int n) {
  while (n > 0) {
    if (ptr == end)
      ensureBytes(true, 1);
    int count = std::min(n, nUnread());
    ptr += count;
    n -= count;
  }
}

const uint8_t* InStream::takeBytes(int n) {
  PLAT_ASSERT(nUnread() >= n);
  const uint8_t* p = ptr;
  ptr += n;
  return p;
}

void InStream::setPtr(const uint8_t* p) {
  PLAT_ASSERT(p >= ptr && p <= end);
  ptr = p;
}

const uint8_t* InStream::getItems(int itemSize, int* nItems, bool wait) {
  PLAT_ASSERT(*nItems > 0);
  if (nUnread() < itemSize) {
    // The second test catches an item cut by a refill boundary: more data is readable, but not a
    // whole item in one piece.
    if (!ensureBytes(wait, itemSize) || nUnread() < itemSize)
      return nullptr;
  }
  // With 14 bytes unread and 4-byte items, a request for 10 yields 3; 12 bytes are consumed and 2
  // stay.
  int whole = nUnread() / itemSize;
  if (whole < *nItems)
    *nItems = whole;
  const uint8_t* p = ptr;
  ptr += itemSize * *nItems;
  return p;
}

const uint8_t* InStream::readItems(uint8_t* dest, int itemSize, int* nItems) {
  const uint8_t* p = getItems(itemSize, nItems, true);
  if (p)
    return p;
  // With waiting on, a null result can only mean a split item, since a lack of data has already
  // thrown.
  readBytes(dest, itemSize);
  *nItems = 1;
  return dest;
}

uint32_t InStream::readStringLength(unsigned maxLen) {
  uint32_t len = readU32();
  // The text and its terminator must also fit an int.
  if (len > maxLen || len >= INT_MAX)
    throw StringTooLongException();
  return len;
}

plat::String InStream::readShortString(bool fixUtf8) {
  return readStringBody(readU8(), fixUtf8);
}

plat::String InStream::readString(unsigned maxLen, bool fixUtf8) {
  return readStringBody(static_cast<int>(readStringLength(maxLen)), fixUtf8);
}

plat::String InStream::readStringBody(int len, bool fixUtf8) {
  PLAT_ASSERT(len >= 0);
  // The array has an owner before readBytes() can throw, so a blocked read does not leak it.
  plat::String text = plat::String::adopt(new char[len + 1]);
  readBytes(text.buf, len);
  text.buf[len] = '\0';
  if (fixUtf8 && !plat::isValidUtf8(text.buf, text.buf + len))
    text = plat::sanitiseUtf8(text.buf, text.buf + len);
  return text;
}

plat::SecureString InStream::readShortSecureString(bool fixUtf8) {
  int len = readU8();
  plat::SecureString text;
  // Zeroed at once, so the text is terminated however far the loop gets before a read throws.
  char* buf = new char[len + 1]();
  text.adopt(buf);
  for (int i = 0; i < len; ++i)
    buf[i] = static_cast<char>(readU8());
  if (fixUtf8 && !plat::isValidUtf8(buf, buf + len)) {
    plat::String repaired = plat::sanitiseUtf8(buf, buf + len);
    text.assign(repaired.get());
    // The repaired copy sits in an ordinary String, so its bytes are overwritten before that
    // buffer is released.
    plat::wipeMemory(repaired.buf, strlen(repaired.buf));
  }
  return text;
}

namespace {

std::string readStdBody(InStream& in, int len, bool fixUtf8) {
  std::string text(len, '\0');
  in.readBytes(text.data(), len);
  if (fixUtf8 && !plat::isValidUtf8(text.data(), text.data() + len))
    text = plat::sanitiseUtf8(text.data(), text.data() + len).get();
  return text;
}

} // namespace

std::string InStream::readShortStdString(bool fixUtf8) {
  return readStdBody(*this, readU8(), fixUtf8);
}

std::string InStream::readStdString(unsigned maxLen, bool fixUtf8) {
  return readStdBody(*this, static_cast<int>(readStringLength(maxLen)), fixUtf8);
}

void InStream::readFixedString(int len, plat::DString& out, bool fixUtf8) {
  PLAT_ASSERT(len >= 0);
  plat::DString text;
  text.buf = new char[len + 1];
  text.capacity = len + 1;
  readBytes(text.buf, len);
  text.buf[len] = '\0';
  if (fixUtf8)
    text.repairUtf8();
  // The text is built in a local and moved only now, so a read that throws leaves out as it was.
  out = std::move(text);
}

bool InStream::readLine(plat::DString& out, int maxLen, bool* sawNul, bool checkUtf8) {
  if (maxLen == 0)
    maxLen = 262144;
  if (sawNul)
    *sawNul = false;
  out.reserve(64);
  out.buf[0] = '\0';
  int len = 0;
  for (;;) {
    uint8_t c;
    try {
      c = readU8();
    } catch (EndOfStream&) {
      // Nothing stored means that there is no last line, even if a lone '\r' was read, so the end
      // is passed on to the caller.
      if (len == 0)
        throw;
      break;
    } catch (EndOfMsg&) {
      if (len == 0)
        throw;
      break;
    }
    if (c == '\n')
      break;
    if (c == '\r')
      continue;
    if (c == 0 && sawNul)
      *sawNul = true;
    // Checked before storing: with maxLen 3, "abc" and a newline pass, while the fourth byte of
    // "abcd" throws. Dropped '\r' bytes do not count.
    if (len == maxLen) {
      out.buf[0] = '\0';
      throw StringTooLongException();
    }
    // Room for this byte and the terminator: at len 62 they take indexes 62 and 63 of a 64-byte
    // buffer.
    if (len + 2 > out.capacity)
      out.reserve(len + 2);
    out.buf[len++] = static_cast<char>(c);
    out.buf[len] = '\0';
  }
  return !(checkUtf8 && out.repairUtf8());
}

int InStream::readBytesFindNul(uint8_t* dest, unsigned len) {
  int firstNul = -1;
  for (unsigned i = 0; i < len; ++i) {
    dest[i] = readU8();
    if (dest[i] == 0 && firstNul < 0)
      firstNul = static_cast<int>(i);
  }
  return firstNul;
}

unsigned InStream::readU32Below(unsigned bound) {
  if (bound == 0)
    return readU32();
  // Values below the threshold would favour the small results.
  uint32_t threshold = (0u - bound) % bound;
  uint32_t value = readU32();
  // The threshold is 2^32 modulo bound. For bound 10 it is 6, so 0 to 5 are drawn again and the
  // remaining 4294967290 values divide evenly by 10. The ninth value is taken whatever it is,
  // which limits how much input one call can use.
  for (int reads = 1; reads < 9 && value < threshold; ++reads)
    value = readU32();
  return value % bound;
}

} // namespace rdr
