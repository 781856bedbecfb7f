// A resumable reader of one block of known length: it copies what has arrived, commits its
// progress with a checkpoint, and completes on a later call once the rest is there.
#pragma once

#include <cstdint>

#include "base/plat/String.h"

namespace rdr {

class InStream;

class ByteReader {
public:
  struct Block {
    int length;
    const uint8_t* data;
  };

  ByteReader() = default;
  ~ByteReader() { reset(); }
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // Sets up a block of len bytes read into buf (null: a buffer of the reader's own) and sets
  // the stream's checkpoint. A block already set up must have the same length.
  void init(InStream* in, int len, uint8_t* buf, bool forceCopy);
  // The whole block once it is complete, else {0, null}.
  Block read(bool wait);
  // Consumes the block without copying it; true once all of it is consumed.
  bool skip(bool wait);
  // The block as items of its length buffered in place when possible, else one copied block.
  const uint8_t* readItemsPtr(bool wait, int* nItems);
  // A U32-length string read resumably; null until it is complete.
  plat::String readString(InStream& stream, unsigned maxLen, bool wait);
  // Frees an owned buffer and forgets the block.
  void reset();

  InStream* in = nullptr;
  uint8_t* data = nullptr;
  int done = 0;
  // 0: not set up.
  int len = 0;
  bool ownsData = false;
  bool forceCopy = false;

private:
  bool haveData(bool wait);
  void freeData();
};

} // namespace rdr
