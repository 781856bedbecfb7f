/*
 * Checks the built-in dead-key and compose tables, the loading of a dead-key file, and the key
 * event state machine. File tests write JSON to a temporary directory, point the DeadKeyFile
 * setting at it and construct a DeadKeyUtil, which reads the setting in its constructor; they then
 * look at lookups and at the captured log, since read errors are logged and not thrown. Direct
 * calls to the load functions do throw, and are tested separately. State machine tests replay
 * lists of key events, each on a new object.
 */
#include "base/rfb/DeadKeyUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/plat/JsonReader.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/TempDir.h"

namespace rfb {
namespace {

constexpr uint32_t deadGrave = 0xfe50, deadAcute = 0xfe51, deadCircumflex = 0xfe52,
                   deadDiaeresis = 0xfe57, deadStroke = 0xfe63, deadMacron = 0xfe54,
                   deadAbovedot = 0xfe56, greekDialytikaTonos = 0x1000344;

struct Composition {
  uint32_t composed, dead, base;
};

TEST(DeadKeyUtil, BuiltInTables) {
  DeadKeyUtil util;
  // A sample across Latin, Greek and Unicode keysyms. The row for 0x27 has a space as its base,
  // which is how a spacing accent itself decomposes.
  const Composition telling[] = {
      {0xc0, deadGrave, 0x41},          {0x27, deadAcute, 0x20},
      {0x1a3, deadStroke, 0x4c},        {0x2c6, deadCircumflex, 0x43},
      {0x3c0, deadMacron, 0x41},        {0x1001e02, deadAbovedot, 0x42},
      {0x1000174, deadCircumflex, 0x57}, {0x13be, deadDiaeresis, 0x59},
      {0x7a1, deadAcute, 0x7c1},        {0x7b6, greekDialytikaTonos, 0x7e9},
      {0xe2, deadCircumflex, 0x61},
  };
  for (const Composition& c : telling) {
    uint32_t dead = 0, base = 0;
    EXPECT_TRUE(util.decompose(c.composed, dead, base)) << std::hex << c.composed;
    EXPECT_EQ(dead, c.dead) << std::hex << c.composed;
    EXPECT_EQ(base, c.base) << std::hex << c.composed;
  }
  // Values that no lookup would give, to show that a failed decompose leaves its outputs alone.
  uint32_t dead = 7, base = 9;
  EXPECT_FALSE(util.decompose(0x61, dead, base));
  EXPECT_EQ(dead, 7u);
  EXPECT_EQ(base, 9u);
  // Acute with a space has two compositions, 0x27 and 0xb4; compose returns the one listed first.
  EXPECT_EQ(util.compose(deadAcute, 0x20), 0x27u);
  EXPECT_EQ(util.compose(deadDiaeresis, 0x20), 0x22u);
  EXPECT_EQ(util.compose(deadAcute, 0x78), 0u);
  EXPECT_EQ(util.deadForSpacing(0xb4), deadAcute);
  EXPECT_EQ(util.deadForSpacing(0x27), deadAcute);
  EXPECT_EQ(util.deadForSpacing(0x7ae), greekDialytikaTonos);
  EXPECT_EQ(util.deadForSpacing(0x61), 0u);
  // Both 0x27 and 0xb4 lead to the acute, but the way back gives only 0x27, the first of them in
  // the table.
  EXPECT_EQ(util.spacingForDead(deadAcute), 0x27u);
  EXPECT_EQ(util.spacingForDead(deadStroke), 0u);
  EXPECT_TRUE(DeadKeyUtil::isDeadKeysym(0xfe63));
  EXPECT_TRUE(DeadKeyUtil::isDeadKeysym(greekDialytikaTonos));
  // One past the end of the dead-key range.
  EXPECT_FALSE(DeadKeyUtil::isDeadKeysym(0xfe64));
}

// Every built-in entry decomposes to itself, and composes back unless an earlier entry has the
// same pair (the two spacing forms of acute and of diaeresis).
TEST(DeadKeyUtil, EveryBuiltInEntryRoundTrips) {
  DeadKeyUtil util;
  int total = 0;
  for (const ComposeTable& table : builtinComposeTables) {
    for (uint32_t i = 0; i < table.count; ++i, ++total) {
      const ComposeEntry& e = table.entries[i];
      uint32_t dead = 0, base = 0;
      // Stops at the first failure, as the comparisons below would only see the zeros set above.
      ASSERT_TRUE(util.decompose(e.composed, dead, base));
      EXPECT_EQ(dead, e.dead);
      EXPECT_EQ(base, e.base);
      // These two share their pair with 0x27 and 0x22, which compose finds first.
      if (e.composed != 0xb4 && e.composed != 0xa8) {
        EXPECT_EQ(util.compose(e.dead, e.base), e.composed) << std::hex << e.composed;
      }
    }
  }
  // Pins the number of entries, so that a row lost from or added to the tables is noticed even
  // though the loop would still pass.
  EXPECT_EQ(total, 218);
}

class DeadKeyFile : public ::testing::Test {
protected:
  // Builds a DeadKeyUtil that reads a file with the given content.
  std::vector<std::string> load(const std::string& json, DeadKeyUtil** made = nullptr) {
    std::string path = dir.write("keys.json", json);
    // Local to load(), as is the log routing, so both need to be in place before the constructor
    // on the next lines reads the file.
    testsupport::ParamOverride file("DeadKeyFile", path.c_str());
    testsupport::LogRouting routing("DeadKeyUtil:testlog:30");
    // Kept in the fixture so that a test can query the tables after load() has returned the log
    // lines.
    util.reset(new DeadKeyUtil);
    if (made)
      *made = util.get();
    return testsupport::testLog().linesOf("DeadKeyUtil");
  }

  testsupport::TempDir dir;
  std::unique_ptr<DeadKeyUtil> util;
};

TEST_F(DeadKeyFile, EmptyDeadKeyArrayEmptiesTheTable) {
  // An empty array is a valid replacement and not the same as leaving the name out, which would
  // keep the built-in pairs.
  load(R"({"deadKeys": []})");
  EXPECT_EQ(util->deadForSpacing(0x5e), 0u);
  EXPECT_EQ(util->spacingForDead(deadAcute), 0u);
}

TEST_F(DeadKeyFile, DeadKeysReplaceTheBuiltInTable) {
  // Also shows that a 0x prefix is optional, that elements after the second are ignored and that
  // unknown names do no harm.
  load(R"({"deadKeys": [["0x5e", "fe5a", "ignored"]], "other": 1})");
  EXPECT_EQ(util->deadForSpacing(0x5e), 0xfe5au);
  EXPECT_EQ(util->deadForSpacing(0x27), 0u);
}

TEST_F(DeadKeyFile, CompsAddAndOverrideDecompositions) {
  // The first row is a new composition; the second gives 0xc0, which the built-in tables take as
  // grave + A, a different dead key.
  load(R"({"comps": [["10001f4", "fe51", "47"], ["c0", "fe51", "41"]]})");
  uint32_t dead = 0, base = 0;
  ASSERT_TRUE(util->decompose(0x10001f4, dead, base));
  EXPECT_EQ(dead, deadAcute);
  EXPECT_EQ(base, 0x47u);
  // The file's table is added after the built-in ones, so its entry replaces theirs in the map.
  ASSERT_TRUE(util->decompose(0xc0, dead, base));
  EXPECT_EQ(dead, deadAcute);
  EXPECT_EQ(base, 0x41u);
  // compose still finds the built-in entry first.
  EXPECT_EQ(util->compose(deadGrave, 0x41), 0xc0u);
  // A file without "deadKeys" leaves the spacing accents as they were.
  EXPECT_EQ(util->deadForSpacing(0x5e), deadCircumflex);
}

TEST_F(DeadKeyFile, BadFilesKeepTheBuiltInTables) {
  // In order: a number in place of a string, text that is not hexadecimal, a pair that is too
  // short, a value over 32 bits, an object in place of the array, a composition without its base,
  // a top level that is not an object, and JSON that breaks off.
  const char* bad[] = {
      R"({"deadKeys": [[94, "fe52"]]})",
      R"({"deadKeys": [["xyz", "fe52"]]})",
      R"({"deadKeys": [["5e"]]})",
      R"({"deadKeys": [["5e", "100000000"]]})",
      R"({"deadKeys": {}})",
      R"({"comps": [["e2", "fe52"]]})",
      R"(["deadKeys"])",
      R"({"deadKeys": [[)",
  };
  for (const char* json : bad) {
    std::vector<std::string> lines = load(json);
    // At level 30 only the two info lines arrive; the counts logged at debug level are filtered
    // out.
    ASSERT_EQ(lines.size(), 2u) << json;
    EXPECT_EQ(lines[0], "30|Reading dead key info from " + dir / "keys.json");
    // rfind with position 0 tests for a prefix, leaving out the reason, which differs from case to
    // case.
    EXPECT_EQ(lines[1].rfind("30|Error reading dead key file: ", 0), 0u) << lines[1];
    EXPECT_EQ(util->deadForSpacing(0x5e), deadCircumflex) << json;
    uint32_t dead = 0, base = 0;
    // 0xe2 is the composition that the broken "comps" row names, so this shows that its half-read
    // values were dropped.
    EXPECT_TRUE(util->decompose(0xe2, dead, base)) << json;
    EXPECT_EQ(base, 0x61u);
  }
}

TEST_F(DeadKeyFile, MissingFileLogsTheOpeningFailure) {
  std::string path = dir / "absent.json";
  testsupport::ParamOverride file("DeadKeyFile", path.c_str());
  testsupport::LogRouting routing("DeadKeyUtil:testlog:30");
  // A file that cannot be opened must not make the constructor throw; the object works with the
  // built-in tables.
  DeadKeyUtil missing;
  std::vector<std::string> lines = testsupport::testLog().linesOf("DeadKeyUtil");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "30|Reading dead key info from " + path);
  EXPECT_EQ(lines[1].rfind("30|Error reading dead key file: Error opening \"" + path + "\"", 0),
            0u)
      << lines[1];
  EXPECT_EQ(missing.deadForSpacing(0x5e), deadCircumflex);
}

TEST_F(DeadKeyFile, StandardInputIsNotReadWhileReserved) {
  testsupport::ParamOverride file("DeadKeyFile", "-");
  testsupport::LogRouting routing("DeadKeyUtil:testlog:30");
  DeadKeyUtil::setStdinReserved(true);
  DeadKeyUtil reserved;
  // The flag is process-wide, so it is put back at once to keep it from affecting other tests.
  DeadKeyUtil::setStdinReserved(false);
  std::vector<std::string> lines = testsupport::testLog().linesOf("DeadKeyUtil");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "30|Error reading dead key file: Standard input is in use and cannot be read as a file");
}

TEST_F(DeadKeyFile, LayoutTableIsPreferred) {
  std::string path = dir.write(
      "keys.json", R"({"deadKeys-de": [["5e", "fe5a"]], "deadKeys": [["5e", "fe53"]]})");
  // Set here and not through load(), because readDeadKeyFile looks at the setting again on each
  // call below.
  testsupport::ParamOverride file("DeadKeyFile", path.c_str());
  DeadKeyUtil util;
  // The constructor passes no layout, so the plain "deadKeys" table is used even though a layout
  // table exists.
  EXPECT_EQ(util.deadForSpacing(0x5e), 0xfe53u);
  util.readDeadKeyFile("de");
  EXPECT_EQ(util.deadForSpacing(0x5e), 0xfe5au);
  // No "deadKeys-fr" exists, so the plain table returns and nothing of the "de" table remains.
  util.readDeadKeyFile("fr");
  EXPECT_EQ(util.deadForSpacing(0x5e), 0xfe53u);
}

plat::JsonObjectRef parse(const std::string& json) {
  plat::JsonReader reader(json.data(), static_cast<int>(json.size()), true);
  return plat::parseJson(reader, nullptr).asObject();
}

// A later load of compositions takes the earlier ones with it, so nothing points into the
// discarded block; a load that fails changes nothing.
TEST(DeadKeyUtil, ReloadingCompositionsLeavesNoStaleEntries) {
  DeadKeyUtil util;
  ASSERT_TRUE(util.loadComps(*parse(R"({"c": [["10001f4", "fe51", "47"]]})"), "c"));
  // Refused because compositions are already loaded; the row 1, 2, 3 is not even parsed.
  EXPECT_FALSE(util.loadCompsIfPresent(*parse(R"({"c": [["1", "2", "3"]]})"), "c"));
  // Unlike the call above, loadComps replaces the earlier set.
  ASSERT_TRUE(util.loadComps(*parse(R"({"c": [["1001e1e", "fe56", "46"], ["2", "3", "4"]]})"),
                             "c"));
  uint32_t dead = 0, base = 0;
  EXPECT_FALSE(util.decompose(0x10001f4, dead, base));
  // The dropped table must be gone from the search list as well as from the map.
  EXPECT_EQ(util.compose(deadAcute, 0x47), 0u);
  ASSERT_TRUE(util.decompose(0x1001e1e, dead, base));
  EXPECT_EQ(base, 0x46u);
  // The first row is good and the second is not. The whole load has to fail, which the lookups of
  // 0x1001e1e and of the pair 6, 7 confirm.
  EXPECT_THROW(util.loadComps(*parse(R"({"c": [["5", "6", "7"], ["x"]]})"), "c"),
               plat::Exception);
  EXPECT_TRUE(util.decompose(0x1001e1e, dead, base));
  EXPECT_EQ(util.compose(3, 4), 2u);
  EXPECT_EQ(util.compose(6, 7), 0u);
  EXPECT_THROW(util.loadDeadKeys(*parse(R"({"d": [["5e", "q"]]})"), "d"), plat::Exception);
  EXPECT_EQ(util.deadForSpacing(0x5e), deadCircumflex);
}

// One step of the dead-key state machine: the event, whether it is consumed, what it appends.
struct Step {
  uint32_t keysym;
  bool down;
  bool consumed;
  // The keysyms appended by this event alone.
  std::vector<uint32_t> out;
};

void runSteps(const std::vector<Step>& steps) {
  // A new object per sequence, so that no pending dead key or consumed key carries over from the
  // one before.
  DeadKeyUtil util;
  for (size_t i = 0; i < steps.size(); ++i) {
    // processKey appends, so each step gets its own vector to be compared with that step's output
    // only.
    std::vector<uint32_t> out;
    EXPECT_EQ(util.processKey(steps[i].keysym, steps[i].down, out), steps[i].consumed)
        << "step " << i;
    EXPECT_EQ(out, steps[i].out) << "step " << i;
  }
}

TEST(DeadKeyUtil, ProcessKeySequences) {
  constexpr uint32_t shift = 0xffe1, multi = 0xff20;
  const std::vector<std::vector<Step>> sequences = {
      // Dead acute, then e: é, and e's release is consumed too.
      {{deadAcute, true, true, {}}, {deadAcute, false, true, {}}, {0x65, true, true, {0xe9}},
       {0x65, false, true, {}}, {0x65, true, false, {}}},
      // No composition: the spacing accent and the key; dead_stroke has no spacing form.
      {{deadAcute, true, true, {}}, {0x78, true, true, {0x27, 0x78}},
       {deadStroke, true, true, {}}, {0x78, true, true, {0, 0x78}}},
      {{0x61, true, false, {}}, {0x61, false, false, {}}},
      // Multi_key, then a spacing accent chooses the dead key.
      {{multi, true, true, {}}, {multi, false, true, {}}, {0x5e, true, true, {}},
       {0x5e, false, true, {}}, {0x61, true, true, {0xe2}}},
      // A modifier between the dead key and the letter passes and keeps the dead key.
      {{deadAcute, true, true, {}}, {shift, true, false, {}}, {0x45, true, true, {0xc9}},
       {shift, false, false, {}}},
  };
  for (const std::vector<Step>& steps : sequences)
    runSteps(steps);
}

} // namespace
} // namespace rfb
