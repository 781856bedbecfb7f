// An input stream over a block of memory that the caller owns and keeps alive.
#pragma once

#include "base/rdr/InStream.h"

namespace rdr {

class MemInStream : public InStream {
public:
  MemInStream(const void* data, int length);

  int pos() override;
  bool atEnd() override;
  // Throws EndOfStream: a memory block has nothing more to come.
  bool overrun(int needed) override;

private:
  const uint8_t* start;
};

} // namespace rdr
