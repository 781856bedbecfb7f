// The V4 frame writer: a big-endian U16 header holding the payload length (at most 32766)
// with bit 15 set on the last frame of a message.
#pragma once

#include "base/rdr/FramedOutStream.h"

namespace rdr {

class OutStreamV4 : public FramedOutStream {
public:
  static constexpr int MaxFrame = 32766;
  static constexpr uint16_t LastFrame = 0x8000;

  explicit OutStreamV4(OutStream* underlying = nullptr);

  void writeHeader(int payloadLen, bool lastOfMsg, bool firstOfMsg) override;
};

} // namespace rdr
