// One monitor of the desktop as "monitorsUpdated" carries it to the server core.
#pragma once

#include "base/plat/String.h"
#include "base/rfb/Rect.h"

namespace rdr {
class InStream;
class OutStream;
} // namespace rdr

namespace svr {

struct MonitorRecord {
  // Wire form: U8 primary, U8 flagA, U8 0, U8 flagB, S32 rootDepth, the rect as four S32, Str8
  // name, Str8 name2, and an empty Str8.
  void write(rdr::OutStream& os) const;
  // Flags are true when their byte is not zero; strings are repaired UTF-8; the last Str8 is
  // dropped.
  void read(rdr::InStream& is);

  bool primary = false;
  bool flagA = false;
  bool flagB = false;
  int rootDepth = 0;
  rfb::Rect rect;
  // The monitor's number in decimal, counting from 1.
  plat::String name;
  plat::String name2;
};

} // namespace svr
