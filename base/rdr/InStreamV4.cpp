/*
 * Unpacks a V4 header for the framing base class: 0x8002 means two payload bytes, last frame.
 */
#include "base/rdr/InStreamV4.h"

namespace rdr {

InStreamV4::InStreamV4(InStream* underlying) : FramedInStream(underlying) {}

void InStreamV4::readHeader(int* frameSize, bool* lastFrame) {
  uint16_t header = lower->readU16();
  *frameSize = header & 0x7fff;
  *lastFrame = (header & 0x8000) != 0;
}

} // namespace rdr
