/*
 * Packs length and last-frame bit into two bytes, high byte first: 10 bytes ending a message give
 * 0x80 0x0a.
 */
#include "base/rdr/OutStreamV4.h"

namespace rdr {

OutStreamV4::OutStreamV4(OutStream* underlying) : FramedOutStream(underlying, MaxFrame, 2) {}

void OutStreamV4::writeHeader(int payloadLen, bool lastOfMsg, bool) {
  uint16_t header = static_cast<uint16_t>(payloadLen | (lastOfMsg ? LastFrame : 0));
  ptr[0] = static_cast<uint8_t>(header >> 8);
  ptr[1] = static_cast<uint8_t>(header);
  ptr += 2;
}

} // namespace rdr
