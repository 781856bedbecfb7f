/*
 * Runs the writer on memory streams that start tiny and on a discarding stream, checking both the
 * text and the counted length.
 */
#include "base/rdr/TextWriter.h"

#include <gtest/gtest.h>

#include <string>

#include "base/rdr/MemOutStream.h"
#include "base/rdr/NullOutStream.h"

namespace {

const char* text(const rdr::MemOutStream& out) {
  return reinterpret_cast<const char*>(out.data());
}

TEST(TextWriter, KeepsANulAfterTheTextWithoutCountingIt) {
  rdr::MemOutStream out(0);
  rdr::TextWriter writer(&out);
  writer.write("abc");
  writer.write("defgh", 2);
  writer.write(nullptr);
  // The NUL inside the text ends it after x despite the length of 3, so the total is 3 + 2 + 0 + 1
  // = 6.
  writer.write(std::string("x\0y", 3).c_str(), 3);
  EXPECT_EQ(out.length(), 6);
  EXPECT_STREQ(text(out), "abcdex");
}

TEST(TextWriter, PrintfRetriesWithRoomForTheWholeOutput) {
  rdr::MemOutStream out(4);
  rdr::TextWriter writer(&out);
  std::string longArg(5000, 'q');
  // The first guess is 7 bytes; the 5005 needed are above SmallText, so the text is formatted
  // aside.
  writer.printf("<%s|%d>", longArg.c_str(), 42);
  EXPECT_EQ(std::string(text(out)), "<" + longArg + "|42>");
  EXPECT_EQ(out.length(), 5005);
}

TEST(TextWriter, PrintfLongerThanTheWindowOfABufferedStream) {
  rdr::NullOutStream out;
  rdr::TextWriter writer(&out);
  std::string longArg(3000, 'q');
  // 3001 bytes with the NUL do not fit the window, so this passes only if the text goes through
  // writeBytes.
  writer.printf("%s", longArg.c_str());
  EXPECT_EQ(out.length(), 3000);
}

TEST(TextWriter, RepeatWritesCodePointsInUtf8) {
  struct Case {
    int codePoint;
    int count;
    const char* expected;
    int length;
  };
  const Case cases[] = {
      {' ', 0, "", 0},
      {'-', 3, "---", 3},
      {0xe9, 2, "\xc3\xa9\xc3\xa9", 4},
      {0x1f600, 1, "\xf0\x9f\x98\x80", 4},
  };
  for (const Case& c : cases) {
    // Starting from capacity 0 shows whether repeat asked for any room.
    rdr::MemOutStream out(0);
    rdr::TextWriter writer(&out);
    writer.repeat(c.codePoint, c.count);
    EXPECT_EQ(out.length(), c.length);
    if (c.count > 0)
      EXPECT_STREQ(text(out), c.expected);
    else
      EXPECT_EQ(out.getCapacity(), 0);  // not even the NUL
  }
}

} // namespace
