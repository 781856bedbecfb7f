// The V4 frame reader: a big-endian U16 header, bit 15 marking the last frame of a message and
// bits 0 to 14 the payload length; any 15-bit length is accepted and empty frames are skipped.
#pragma once

#include "base/rdr/FramedInStream.h"

namespace rdr {

class InStreamV4 : public FramedInStream {
public:
  explicit InStreamV4(InStream* underlying = nullptr);

  void readHeader(int* frameSize, bool* lastFrame) override;
};

} // namespace rdr
