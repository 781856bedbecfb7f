/*
 * Checks both directions of the agent channel's messages against literal bytes and texts. Agent
 * messages are wrapped with their name, decoded and compared through describe(), so one expected
 * line covers the field order, the values and the error. Messages for the agent are checked as raw
 * bytes first. The text-line cases then reuse those body builders for many of their expected
 * values, so a wrong builder shows up in the byte checks and not in the parser's.
 */
#include "tools/coredouble/Messages.h"

#include <gtest/gtest.h>

namespace coredouble {
namespace {

// Puts the name, with its length in one byte, in front of the body, which is the form
// decodeMessage() takes apart again.
Bytes content(const std::string& name, const Bytes& body) {
  return messageContent(name, body);
}

TEST(Messages, DecodesBodiesFromTheMessageTable) {
  struct Case {
    std::string name;
    Bytes body;
    std::string described;
  };
  // Regions carry a count, their bounding box and, when there are several, the boxes themselves:
  // in "fbUpdate" the count 2 is followed by 0,0 to 20,10 and then the two halves, and only the
  // halves are described. Coordinates there are signed 16-bit, so 0xfffe reads as -2. A pixel
  // format ends with the fourth shift and then the fourth maximum, while the description groups
  // all maxima before all shifts. The "init" marker is shown with its first byte lowest, unlike
  // the big-endian numbers elsewhere. In the failing cases the fields read before the error stay
  // visible.
  const Case cases[] = {
      {"init", {0x7c, 0xca, 0x9e, 0xcb}, "init marker=\"0xcb9eca7c\""},
      {"logMsg", WireWriter().u32(30).str8("Src").str32("a \"line\"\n").bytes,
       "logMsg level=30 source=\"Src\" text=\"a \\\"line\\\"\\x0a\""},
      {"badMsg", WireWriter().str8("stop (desktop started 0)").bytes,
       "badMsg text=\"stop (desktop started 0)\""},
      {"initRectAndPf",
       WireWriter().s32(0).s32(0).s32(1920).s32(1080).u8(32).u8(24).u8(0).u8(1).u16(255).u16(255)
           .u16(255).u8(16).u8(8).u8(0).u8(0).u16(0).bytes,
       "initRectAndPf rect=\"0,0 to 1920,1080\" format=\"32/24 le tc max 255,255,255,0 shift "
       "16,8,0,0\""},
      {"fbUpdate",
       WireWriter().u16(0).u16(0).u16(0).u16(0).u16(0).s32(0).s32(0).u16(2).u16(0).u16(0)
           .u16(20).u16(10).u16(0).u16(0).u16(10).u16(10).u16(10).u16(0).u16(20).u16(10).bytes,
       "fbUpdate copied=\"\" dx=0 dy=0 changed=\"0,0 to 10,10; 10,0 to 20,10\""},
      {"setBlankRegion", WireWriter().u16(1).u16(0xfffe).u16(0).u16(5).u16(5).bytes,
       "setBlankRegion region=\"-2,0 to 5,5\""},
      {"monitorsUpdated",
       WireWriter().u8(1).u8(1).u8(0).u8(0).u8(1).s32(24).s32(0).s32(0).s32(800).s32(600)
           .str8("1").str8("").str8("").str8("").str8("1").bytes,
       "monitorsUpdated count=1 monitor1=\"primary=1 flagA=0 flagB=1 depth=24 rect=0,0 to "
       "800,600 name=1 name2=\" monitorParam=\"\" activeMonitor=\"1\""},
      {"localInput", {}, "localInput"},
      // What the table does not allow.
      {"displayModesSupported", {2}, "displayModesSupported !supported is 2, not 0 or 1"},
      {"logMsg", WireWriter().u32(0).str8("Src").bytes, "logMsg level=0 source=\"Src\" !body ends early"},
      {"captureBroken", {1, 0}, "captureBroken broken=1 !1 bytes left over"},
      {"logMsg", WireWriter().u32(0).str8("S").str32(std::string(1025, 'x')).bytes,
       "logMsg level=0 source=\"S\" !string of 1025 bytes exceeds 1024"},
      {"start", {}, "start !not in the message table"},
  };
  for (const Case& c : cases) {
    Message msg = decodeMessage(content(c.name, c.body));
    EXPECT_EQ(msg.describe(), c.described);
    // The body must survive unchanged even where decoding stopped early, so a bad message can
    // still be examined.
    EXPECT_EQ(msg.body, c.body);
  }
  // Content without even a name is reported through the error field like other bad input, and
  // nothing is thrown.
  EXPECT_EQ(decodeMessage({}).error, "no message name");
}

TEST(Messages, FieldsAreFoundByName) {
  Message msg = decodeMessage(content("logMsg", WireWriter().u32(100).str8("S").str32("t").bytes));
  // Values are held as texts, so num() has to turn "100" back into a number.
  EXPECT_EQ(msg.num("level"), 100);
  EXPECT_EQ(msg.get("text"), "t");
  // A caller unsure of a field asks has() first, because get() throws for a missing one.
  EXPECT_FALSE(msg.has("missing"));
  EXPECT_THROW(msg.get("missing"), std::out_of_range);
}

// A cursor's pixels are kilobytes of hexadecimal: in short form only their length shows, and the
// field keeps its bytes for the checks that compare them.
TEST(Messages, BinaryFieldsWholeOrByLength) {
  // The image is 1 by 2 pixels at 32 bits each, so 1 * 2 * 4 = 8 pixel bytes, the length written
  // last here. The bytes themselves follow in the loop.
  Bytes cursor = WireWriter().u8(1).u8(32).u8(32).u8(0).u8(1).u16(255).u16(255).u16(255).u8(16)
                     .u8(8).u8(0).u8(24).u16(255).s32(0).s32(0).s32(1).s32(2).u32(128).u32(8)
                     .bytes;
  // The small values show that a leading zero digit is kept, and those from 0x80 up that no sign
  // extension slips into the digits.
  for (uint8_t b : {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff})
    cursor.push_back(b);
  Message msg = decodeMessage(content("setCursorImage", cursor));
  const std::string fields = "setCursorImage present=1 format=\"32/32 le tc max 255,255,255,255 "
                             "shift 16,8,0,24\" rect=\"0,0 to 1,2\" threshold=128 pixelBytes=8 ";
  EXPECT_EQ(msg.describe(), fields + "pixels=\"00017f80abcdefff\"");
  // Pins the default argument: callers that pass nothing get the whole form.
  EXPECT_EQ(msg.describe(BinaryForm::whole), msg.describe());
  EXPECT_EQ(msg.describe(BinaryForm::length), fields + "pixels=<8 bytes>");
  EXPECT_EQ(msg.get("pixels"), "00017f80abcdefff");
  // Texts are never binary, even when they look like hexadecimal.
  Message text = decodeMessage(content("serverCutText", WireWriter().str32("00ff").bytes));
  EXPECT_EQ(text.describe(BinaryForm::length), "serverCutText text=\"00ff\"");
}

TEST(Messages, BodiesForTheAgent) {
  EXPECT_EQ(body::setLogLevel(200), (Bytes{0, 0, 0, 200}));
  // Each setting is a name with a one-byte length, a value with a four-byte length and a four-byte
  // priority. No count comes first, so an empty list gives an empty body.
  EXPECT_EQ(body::setParams({{"Log", "*:ipc:10", 10}}),
            (Bytes{3, 'L', 'o', 'g', 0, 0, 0, 8, '*', ':', 'i', 'p', 'c', ':', '1', '0', 0, 0, 0, 10}));
  // The coordinate -1 travels as two's complement, four bytes of 0xff.
  EXPECT_EQ(body::pointerEvent(-1, 2, 5, true),
            (Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 2, 0, 0, 0, 5, 1}));
  // Both ids take eight bytes. 0xffffffff must keep a zero upper half; passing through a signed
  // 32-bit type would fill it with 0xff.
  EXPECT_EQ(body::setXServerOwner(1000, 0xffffffff),
            (Bytes{0, 0, 0, 0, 0, 0, 3, 0xe8, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
}

} // namespace
} // namespace coredouble

namespace coredouble {
namespace {

TEST(Messages, RequestsFromTextLines) {
  struct Case {
    std::string line;
    std::string name;
    Bytes body;
  };
  // Blanks around a bare name are dropped, but a text keeps its inner and trailing ones, as "two
  // words " shows. A text left out becomes an empty string, which for "setMonitor" is a single
  // zero length byte. The last field of "pointerEvent" may be omitted and then counts as 0.
  // "setParams" takes any number of name, value and priority triples, none included.
  const Case cases[] = {
      {"start", "start", {}},
      {" fbUpdateRequest ", "fbUpdateRequest", {}},
      {"keyEvent 0xff0d 1", "keyEvent", {0, 0, 0xff, 0x0d, 1}},
      {"pointerEvent -1 2 5 1", "pointerEvent", body::pointerEvent(-1, 2, 5, true)},
      {"pointerEvent 3 4 0", "pointerEvent", body::pointerEvent(3, 4, 0, false)},
      {"clientCutText two  words ", "clientCutText", body::clientCutText("two  words ")},
      {"clientCutText", "clientCutText", body::clientCutText("")},
      {"setMonitor 2", "setMonitor", {1, '2'}},
      {"setMonitor", "setMonitor", {0}},
      {"setParams", "setParams", {}},
      {"setParams A 1 10 b x 0", "setParams", body::setParams({{"A", "1", 10}, {"b", "x", 0}})},
      {"SetXServerOwner 0x100000000 7", "SetXServerOwner", body::setXServerOwner(1ull << 32, 7)},
      {"setDisplayMode 1024 768", "setDisplayMode", body::setDisplayMode(1024, 768)},
      {"setLogLevel 100", "setLogLevel", body::setLogLevel(100)},
  };
  for (const Case& c : cases) {
    Request request = parseRequest(c.line);
    EXPECT_EQ(request.name, c.name) << c.line;
    EXPECT_EQ(request.body, c.body) << c.line;
  }
  // The refusals cover a message that only the agent sends ("init"), too few or too many fields,
  // an incomplete triple, a flag of 2, a negative number for an unsigned field, text in place of a
  // number, and 0x100000000, one more than 32 bits hold.
  for (const char* bad : {"", "init", "keyEvent 97", "keyEvent 97 2", "keyEvent -1 1",
                          "start now", "setDisplayMode 0x100000000 1", "setParams A 1",
                          "pointerEvent 1 2 x", "SetXServerOwner -1 0"})
    EXPECT_THROW(parseRequest(bad), std::invalid_argument) << bad;
}

TEST(Messages, SettingsTakeTheValueWholeAndThePriorityAfterTheName) {
  struct Case {
    std::string text;
    bool ok;
    std::string name;
    std::string value;
    uint32_t priority;
  };
  // An empty value is accepted but an empty name is not. 4294967296 is one past the largest
  // priority and must be refused, not wrapped to 0.
  const Case cases[] = {
      {"Log=*:file:100", true, "Log", "*:file:100", 10},
      {"Log:30=*:file:100", true, "Log", "*:file:100", 30},
      {"EnableClipboard=1", true, "EnableClipboard", "1", 10},
      {"Monitor=", true, "Monitor", "", 10},
      {"A:4294967295=x", true, "A", "x", 4294967295u},
      {"A:0=x=y", true, "A", "x=y", 0},
      {"A:4294967296=x", false, "", "", 0},
      {"A:=x", false, "", "", 0},
      {"A:3x=x", false, "", "", 0},
      {"A:-1=x", false, "", "", 0},
      {":5=x", false, "", "", 0},
      {"=x", false, "", "", 0},
      {"A", false, "", "", 0},
  };
  for (const Case& c : cases) {
    // The starting values differ from every expected one, so a field that parseSetting() forgets
    // to set, such as the default priority, fails the comparison.
    body::Setting setting{"?", "?", 7};
    EXPECT_EQ(parseSetting(c.text, setting), c.ok) << c.text;
    // After a refusal only the result counts; what the setting then holds is left open.
    if (!c.ok)
      continue;
    EXPECT_EQ(setting.name, c.name) << c.text;
    EXPECT_EQ(setting.value, c.value) << c.text;
    EXPECT_EQ(setting.priority, c.priority) << c.text;
  }
}

} // namespace
} // namespace coredouble
