// What the writers of the agent channel's messages share: the channel's name, the marker that
// "init" carries and the wire form of a rectangle.
#pragma once

#include <cstdint>

#include "base/rdr/OutStream.h"
#include "base/rfb/Rect.h"

namespace svr {

constexpr const char* serverChannelName = "Server";

// The one field of the channel in little-endian order.
constexpr uint32_t protocolMarker = 0xCB9ECA7C;

// S32 x1, y1, x2, y2.
inline void writeRect(rdr::OutStream& os, const rfb::Rect& r) {
  os.writeS32(r.x1);
  os.writeS32(r.y1);
  os.writeS32(r.x2);
  os.writeS32(r.y2);
}

} // namespace svr
