/*
 * Converts one monitor record to and from a fixed sequence of stream fields; write and read must
 * visit them in the same order, because nothing in the stream labels a field.
 */
#include "libs/svr/MonitorRecord.h"

#include "base/rdr/InStream.h"
#include "base/rdr/OutStream.h"
#include "libs/svr/agentChannel.h"

namespace svr {

void MonitorRecord::write(rdr::OutStream& os) const {
  os.writeU8(primary);
  os.writeU8(flagA);
  os.writeU8(0);
  os.writeU8(flagB);
  os.writeS32(rootDepth);
  writeRect(os, rect);
  os.writeShortString(name.get());
  os.writeShortString(name2.get());
  os.writeShortString("");
}

void MonitorRecord::read(rdr::InStream& is) {
  primary = is.readU8() != 0;
  flagA = is.readU8() != 0;
  // Consumed only so that the fields after it stay aligned.
  is.readU8();
  flagB = is.readU8() != 0;
  rootDepth = is.readS32();
  rect.x1 = is.readS32();
  rect.y1 = is.readS32();
  rect.x2 = is.readS32();
  rect.y2 = is.readS32();
  name = is.readShortString(true);
  name2 = is.readShortString(true);
  is.readShortString(true);
}

} // namespace svr
