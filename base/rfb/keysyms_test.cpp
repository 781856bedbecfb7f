/*
 * Checks the generated key tables and the keysym functions built on them. The table tests rerun
 * the generator script and compare its output with the committed source, then send each pair
 * through the public conversions in both directions. The remaining tests feed rows of input and
 * expected result to one function at a time, favouring range ends, missing entries and malformed
 * text. The row loops use EXPECT, so one run reports each bad row, in most cases with the input in
 * hex.
 */
#include "base/rfb/keysyms.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "base/rfb/keyTables.h"
#include "testsupport/SourceFile.h"
#include "testsupport/TempDir.h"

namespace rfb {
namespace {

TEST(KeysymTables, CommittedTablesAreWhatTheGeneratorWrites) {
  const char* keysymdef = "/usr/include/X11/keysymdef.h";
  // The empty python3 script only shows that the interpreter starts. A machine without it or
  // without the X11 header skips the test instead of failing it.
  if (access(keysymdef, R_OK) != 0 || system("python3 -c '' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs python3 and " << keysymdef;
  std::string command = "python3 " + testsupport::sourceFile("scripts/gen-key-tables.py") +
                        " --keysymdef " + keysymdef;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string generated;
  char buf[4096];
  size_t n;
  // Appending by length keeps the output exact, since fread() does not terminate the buffer and
  // the last block is usually short.
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
    generated.append(buf, n);
  // pclose() waits for the script and returns its exit status, so a generator that failed half way
  // is reported as such and not as a difference in the tables.
  ASSERT_EQ(pclose(pipe), 0);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both texts in full; the message
  // gives the command that updates the file instead.
  EXPECT_TRUE(generated == testsupport::readFile(testsupport::sourceFile("base/rfb/keyTables.cpp")))
      << "run scripts/gen-key-tables.py --output base/rfb/keyTables.cpp";
}

TEST(KeysymTables, PairsAreSortedUniqueAndConvertBothWays) {
  std::set<uint32_t> keysyms;
  for (int i = 0; i < keysymUcsPairCount; ++i) {
    const KeysymUcs& pair = keysymUcsPairs[i];
    if (i > 0) {
      // Strictly less than covers order and uniqueness of the code points in one comparison.
      EXPECT_LT(keysymUcsPairs[i - 1].ucs, pair.ucs);
    }
    // insert() reports false in second for a keysym already seen; the table is not ordered by
    // keysym, so neighbours cannot be compared.
    EXPECT_TRUE(keysyms.insert(pair.keysym).second) << std::hex << pair.keysym;
    // This also keeps redundant or conflicting entries out: ucsToKeysym() answers printable
    // Latin-1 before it looks at the table, so a pair giving such a code point another keysym
    // would fail here.
    EXPECT_EQ(ucsToKeysym(pair.ucs), pair.keysym) << std::hex << pair.ucs;
    EXPECT_EQ(keysymToUcs(pair.keysym), pair.ucs) << std::hex << pair.keysym;
  }
  // Fixed expectations from different parts of the table. The loop above only compares the table
  // with itself and would accept a pair that is consistently wrong.
  struct Row {
    uint32_t keysym, ucs;
  } telling[] = {{0x1a1, 0x104}, {0x3a2, 0x138},  {0x6c1, 0x430},  {0x7c1, 0x391},
                 {0x8a4, 0x2320}, {0xaa2, 0x2002}, {0xcf4, 0x5e4}, {0xdf9, 0xe59},
                 {0xabc, 0x2329}, {0xbc2, 0x22a5}, {0xeff, 0x20a9}, {0xef8, 0x11eb}};
  for (const Row& row : telling)
    EXPECT_EQ(keysymToUcs(row.keysym), row.ucs) << std::hex << row.keysym;
  // These keysyms lie above Latin-1 and below the Unicode range, so only the table could give them
  // a code point, and a miss has to come out as 0.
  for (uint32_t absent : {0x6adu, 0xad5u, 0xbcfu, 0x8a2u, 0xabdu})
    EXPECT_EQ(keysymToUcs(absent), 0u) << std::hex << absent;
}

// The rows cover each route through the function: 0xe9 is its own keysym, 0x104 and 0x178 come
// from the table, and 0x1e02 falls through to the Unicode form. 0x0d and 0x85 have no keysym, and
// 0x110000 is the first value past Unicode.
TEST(Keysyms, UcsToKeysym) {
  struct Case {
    uint32_t ucs, keysym;
  } cases[] = {{0x0a, 0xff0d}, {0x0d, 0},        {0x7f, 0xffff},      {0xe9, 0xe9},
               {0x104, 0x1a1}, {0x1e02, 0x1001e02}, {0x110000, 0},   {0x08, 0xff08},
               {0x85, 0},      {0x20ac, 0x20ac}, {0x178, 0x13be}};
  for (const Case& c : cases)
    EXPECT_EQ(ucsToKeysym(c.ucs), c.keysym) << std::hex << c.ucs;
}

// 0xff8d needs a twin step and then the table to reach 10, while 0xffb7 needs only the twin step.
// 0x7f and 0x1f are below 0x100 but not printable, so they give 0.
TEST(Keysyms, KeysymToUcs) {
  struct Case {
    uint32_t keysym, ucs;
  } cases[] = {{0xff0d, 10},   {0xff8d, 10},        {0xff80, 0x20},   {0xffb7, 0x37},
               {0x1000041, 0x41}, {0x10000e9, 0xe9}, {0x1001e02, 0x1e02}, {0x13be, 0x178},
               {0x7f, 0},      {0x1a1, 0x104},      {0xfe50, 0},      {0x100000d, 0},
               {0x1f, 0},      {0xff08, 8}};
  for (const Case& c : cases)
    EXPECT_EQ(keysymToUcs(c.keysym), c.ucs) << std::hex << c.keysym;
}

// Pairs are listed in both directions because twinKeysym() uses a separate map for each; 0x61
// belongs to no pair.
TEST(Keysyms, TwinsAndCanonicalForms) {
  struct Case {
    uint32_t keysym, twin;
  } twins[] = {{0xffe4, 0xffe3}, {0xffe3, 0xffe4}, {0xff7e, 0xfe03}, {0xfe03, 0xff7e},
               {0xffae, 0x2e},   {0x2e, 0xffae},   {0x61, 0},        {0xff9f, 0xffff},
               {0xffb5, 0x35},   {0x35, 0xffb5}};
  for (const Case& c : twins)
    EXPECT_EQ(twinKeysym(c.keysym), c.twin) << std::hex << c.keysym;
  EXPECT_EQ(canonicalKeysym(0x10000e9), 0xe9u);
  EXPECT_EQ(canonicalKeysym(0xffb1), 0x31u);
  EXPECT_EQ(canonicalKeysym(0xffe1), 0xffe1u);
  EXPECT_EQ(legacyKeysym(0x1000104), 0x1a1u);
  // U+1E02 has no legacy keysym, so the Unicode form survives unchanged.
  EXPECT_EQ(legacyKeysym(0x1001e02), 0x1001e02u);
}

// Takes the ends of the modifier ranges and their near neighbours, such as 0xffe1 against 0xffe0,
// so that a bound moved by one shows up.
TEST(Keysyms, Classification) {
  for (uint32_t k : {0xffe1u, 0xffe5u, 0xffefu, 0xff7eu, 0xff7fu, 0xfe01u, 0xfe03u, 0xfe0fu})
    EXPECT_TRUE(isModifierKeysym(k)) << std::hex << k;
  for (uint32_t k : {0xff14u, 0xfe11u, 0xffe0u, 0xfe00u, 0x61u})
    EXPECT_FALSE(isModifierKeysym(k)) << std::hex << k;
  EXPECT_TRUE(isKeypadKeysym(0xff80));
  EXPECT_TRUE(isKeypadKeysym(0xffbd));
  EXPECT_FALSE(isKeypadKeysym(0xffbe));
  EXPECT_TRUE(isVolumeKeysym(0x1008ff12));
  EXPECT_FALSE(isVolumeKeysym(0x1008ff14));
  EXPECT_STREQ(keyShortName(0xff56), "PgDn");
  EXPECT_STREQ(keyShortName(0xffc9), "F12");
  EXPECT_EQ(keyShortName(0xffca), nullptr);
  EXPECT_TRUE(isCtrlHeld({0x61, 0xffe4}));
  EXPECT_TRUE(isShiftHeld({0xffe1}));
  // Ctrl, Shift and Meta are held here, and none of them may pass for Alt.
  EXPECT_FALSE(isAltHeld({0xffe3, 0xffe1, 0xffe7}));
}

// "F" is a letter while "F12" is a key; F19 is the last number accepted. "F1x" shows that reading
// stops at the first character that is not a digit, and the long number that the digit loop stays
// bounded.
TEST(Keysyms, KeysymFromText) {
  struct Case {
    const char* text;
    uint32_t keysym;
  } cases[] = {{"a", 0x61},    {"\xc3\xa9", 0xe9}, {"F", 0x46}, {"F12", 0xffc9}, {"F19", 0xffd0},
               {"F20", 0},     {"F0", 0},          {"Fx", 0},   {"", 0},         {"ab", 0},
               {"F1x", 0xffbe}, {"F99999999999", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(keysymFromText(c.text), c.keysym) << c.text;
  EXPECT_EQ(keysymFromText(nullptr), 0u);
}

TEST(Keysyms, Utf8ToKeysyms) {
  using V = std::vector<uint32_t>;
  std::string tab = "a\tb", cr = "a\rb";
  EXPECT_EQ(utf8ToKeysyms(tab.data(), tab.data() + 3, false, false), V{});
  EXPECT_EQ(utf8ToKeysyms(tab.data(), tab.data() + 3, false, true), (V{0x61, 0x62}));
  EXPECT_EQ(utf8ToKeysyms(tab.data(), tab.data() + 3, true, false), (V{0x61, 0xff09, 0x62}));
  // A carriage return has no keysym, so allowControl does not save it; only skipUnmapped keeps the
  // rest of the text. The null end makes the call read up to the terminator.
  EXPECT_EQ(utf8ToKeysyms(cr.c_str(), nullptr, true, true), (V{0x61, 0x62}));
  // A NUL ends the text; a sequence cut by the end of the range is malformed.
  std::string nul("a\0b", 3);
  // Neither a failure nor a skip: the text before the NUL is returned even though unmapped
  // characters are not allowed.
  EXPECT_EQ(utf8ToKeysyms(nul.data(), nul.data() + 3, false, false), V{0x61});
  // A two-byte character, a three-byte one, and the lead byte of a sequence that never completes.
  // Five bytes end cleanly after the second character, and six include the stray lead byte.
  std::string accented = "\xc3\xa9\xe1\xb8\x82\xc4";
  EXPECT_EQ(utf8ToKeysyms(accented.data(), accented.data() + 5, false, false),
            (V{0xe9, 0x1001e02}));
  EXPECT_EQ(utf8ToKeysyms(accented.data(), accented.data() + 6, false, true),
            (V{0xe9, 0x1001e02}));
  EXPECT_EQ(utf8ToKeysyms(accented.data(), accented.data() + 6, false, false), V{});
  EXPECT_EQ(utf8ToKeysyms(nullptr, nullptr, true, true), V{});
}

// 0xffc2 is four past F1, hence "F5". 0x1000100 shows a character outside ASCII written as UTF-8,
// 0xfe50 a key with neither name nor character, and the row with Ctrl alone a prefix with nothing
// after it.
TEST(Keysyms, ShortcutText) {
  struct Case {
    int shortcut;
    const char* text;
  } cases[] = {{shortcutCtrl | shortcutShift | 0x61, "Ctrl+Shift+A"},
               {shortcutAlt | 0xffc2, "Alt+F5"},
               {shortcutCtrl | 0xff0d, "Ctrl+Enter"},
               {0x1000100, "\xc4\x80"},
               {0xfe50, "[Unknown key]"},
               {shortcutCtrl, "Ctrl+"},
               {shortcutAlt | shortcutShift | shortcutCtrl | 0x31, "Ctrl+Shift+Alt+1"},
               {0, ""}};
  for (const Case& c : cases)
    EXPECT_STREQ(shortcutText(c.shortcut).str(), c.text) << std::hex << c.shortcut;
}

} // namespace
} // namespace rfb
