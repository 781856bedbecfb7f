// An output stream that counts what is written into it and discards it; a closed channel
// writes into one.
#pragma once

#include "base/rdr/BufferedOutStream.h"

namespace rdr {

class NullOutStream : public BufferedNBOutStream {
public:
  NullOutStream();

  void writeBytes(const void* data, int len) override;
  int writeSome(const void* data, int len, bool wait) override;
  int spaceAvailable() override;
};

} // namespace rdr
