/*
 * Checks the written bytes of two records against bytes put together separately with WireWriter,
 * then reads a hand-built record holding values that write would not produce, so a mistake shared
 * by both directions cannot hide.
 */
#include "libs/svr/MonitorRecord.h"

#include <gtest/gtest.h>

#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "tools/coredouble/Wire.h"

namespace svr {
namespace {

using coredouble::Bytes;

TEST(MonitorRecord, WritesTheLayoutTheServerCoreReadsAndReadsItBack) {
  MonitorRecord first, second;
  first.primary = true;
  first.flagB = second.flagB = true;
  first.rootDepth = second.rootDepth = 24;
  first.rect = rfb::Rect(0, 0, 800, 600);
  // The negative y1 exercises signed coordinates: a height of 768 from -10 ends at 758.
  second.rect = rfb::Rect(800, -10, 1824, 758);
  first.name = "1";
  second.name = "2";
  rdr::MemOutStream out;
  first.write(out);
  // Written straight after the first, so a field too many or too few there would shift this one.
  second.write(out);

  auto record = [](unsigned primary, int x1, int y1, int x2, int y2, const char* name) {
    return coredouble::WireWriter()
        .u8(primary).u8(0).u8(0).u8(1).s32(24).s32(x1).s32(y1).s32(x2).s32(y2)
        .str8(name).str8("").str8("")
        .bytes;
  };
  Bytes expected = record(1, 0, 0, 800, 600, "1");
  Bytes more = record(0, 800, -10, 1824, 758, "2");
  expected.insert(expected.end(), more.begin(), more.end());
  const uint8_t* data = out.data();
  ASSERT_EQ(Bytes(data, data + out.length()), expected);

  // Any non-zero flag byte reads as true; the gap byte and the trailer are skipped; invalid
  // UTF-8 is repaired.
  Bytes odd = coredouble::WireWriter()
                  .u8(7).u8(2).u8(9).u8(0).s32(8).s32(1).s32(2).s32(3).s32(4)
                  .str8("\xff").str8("b").str8("dropped")
                  .bytes;
  rdr::MemInStream in(odd.data(), static_cast<int>(odd.size()));
  MonitorRecord read;
  read.read(in);
  EXPECT_TRUE(read.primary);
  EXPECT_TRUE(read.flagA);
  EXPECT_FALSE(read.flagB);
  EXPECT_EQ(read.rootDepth, 8);
  EXPECT_EQ(read.rect, rfb::Rect(1, 2, 3, 4));
  // A lone 0xFF byte is never valid UTF-8; it comes back as U+FFFD, three bytes long.
  EXPECT_STREQ(read.name.get(), "\xef\xbf\xbd");
  EXPECT_STREQ(read.name2.get(), "b");
  // Fails if read leaves part of the trailer behind.
  EXPECT_TRUE(in.atEnd());
}

} // namespace
} // namespace svr
