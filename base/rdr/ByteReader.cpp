/*
 * Gathers a block of known length from a stream that may run dry midway. Progress lives in done
 * and data, which outlast a call, so the caller repeats the same read or skip until it completes.
 * Moving the checkpoint after each piece keeps a rewind from delivering bytes twice.
 */
#include "base/rdr/ByteReader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/plat/strutil.h"
#include "base/plat/utf8.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/InStream.h"

namespace rdr {

void ByteReader::init(InStream* stream, int length, uint8_t* buf, bool forceCopy_) {
  // A nonzero len marks a block in progress. Repeating init with the same length changes nothing,
  // so a caller can run its whole step again after a blocked read.
  if (len != 0) {
    if (length == len)
      return;
    throw plat::Exception("ByteReader::init: bad len");
  }
  freeData();
  in = stream;
  in->setCheckpoint();
  len = length;
  data = buf;
  done = 0;
  forceCopy = forceCopy_;
  ownsData = (buf == nullptr);
}

bool ByteReader::haveData(bool wait) {
  return in->nUnread() > 0 || in->ensureBytes(wait, 1);
}

ByteReader::Block ByteReader::read(bool wait) {
  if (done == 0) {
    // An empty block returns a pointer from data or the stream, to set it apart from the null of
    // an incomplete one.
    if (len == 0)
      return {0, data ? data : in->getPtr()};
    if (!haveData(wait))
      return {0, nullptr};
    // Only an untouched block can be handed out in place, as the pointer then refers to the
    // stream's own buffer.
    if (!forceCopy && in->nUnread() >= len)
      return {len, in->takeBytes(len)};
  }
  if (!data) {
    data = new uint8_t[len];
    ownsData = true;
  }
  while (done < len) {
    if (!haveData(wait))
      return {0, nullptr};
    int n = std::min(len - done, in->nUnread());
    memcpy(data + done, in->takeBytes(n), n);
    done += n;
    in->setCheckpoint();
  }
  return {len, data};
}

bool ByteReader::skip(bool wait) {
  while (done < len) {
    if (!haveData(wait))
      return false;
    int n = std::min(len - done, in->nUnread());
    in->takeBytes(n);
    done += n;
    in->setCheckpoint();
  }
  return true;
}

const uint8_t* ByteReader::readItemsPtr(bool wait, int* nItems) {
  if (!forceCopy && len != 0 && done == 0) {
    if (const uint8_t* items = in->getItems(len, nItems, wait))
      return items;
  }
  *nItems = 1;
  return read(wait).data;
}

plat::String ByteReader::readString(InStream& stream, unsigned maxLen, bool wait) {
  if (len == 0) {
    uint32_t length;
    try {
      length = stream.readU32();
    } catch (BlockException&) {
      if (wait)
        throw;
      return plat::String();
    }
    // Excluding INT_MAX leaves room for the terminator and keeps the cast to int in range.
    if (length > maxLen || length >= INT_MAX)
      throw StringTooLongException();
    uint8_t* buf = new uint8_t[length + 1];
    buf[length] = 0;
    init(&stream, static_cast<int>(length), buf, true);
    // init took buf for the caller's array, so ownership is claimed here for freeData to release
    // it.
    ownsData = true;
  }
  Block block = read(wait);
  if (!block.data)
    return plat::String();
  stream.setCheckpoint();
  const char* text = reinterpret_cast<const char*>(block.data);
  plat::String result = plat::isValidUtf8(text, text + block.length)
                            ? plat::String(text, block.length)
                            : plat::sanitiseUtf8(text, text + block.length);
  // Has to follow the making of result, since it wipes and frees the array text points into.
  reset();
  return result;
}

void ByteReader::freeData() {
  if (ownsData && data) {
    plat::wipeMemory(data, len);
    delete[] data;
  }
  data = nullptr;
  ownsData = false;
}

void ByteReader::reset() {
  freeData();
  in = nullptr;
  // Cleared after freeData, which needs len to know how much to wipe.
  len = done = 0;
}

} // namespace rdr
