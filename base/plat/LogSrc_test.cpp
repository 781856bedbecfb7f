/*
 * Checks how a log value, a comma-separated list of source:destination:level elements, turns into
 * levels per source and destination, and which lines then arrive where. The LogSrcTest tests share
 * one process: they apply a value with setLogSpecOverride, log through a source, and compare what
 * the recording destination testlog collected as "level|source|text". The EarlyLoggingTest
 * scenarios each run in a child process, because they need the phase in which lines are stored in
 * LogDestMem until a value with a fitting destination is applied or finishEarlyLogging is called.
 * Passing null to setLogSpecOverride hands control back to the Log parameter.
 */
#include "base/plat/LogSrc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/plat/Configuration.h"
#include "base/plat/LogDestMem.h"
#include "testsupport/LogCapture.h"

namespace plat {
namespace {

using testsupport::testLog;
using Lines = std::vector<std::string>;

const char startLine[] = "|LogDestMem|Start replaying stored messages";
const char finishLine[] = "|LogDestMem|Finished replaying stored messages";

// The lines stored in memory, as "level|source|text".
Lines storedLines() {
  Lines lines;
  for (const LogEntry& entry : LogDestMem::instance().entries)
    lines.push_back(std::to_string(entry.level) + "|" + entry.logName.get() + "|" + entry.text.get());
  return lines;
}

// Capturing begins just before the value is applied and ends right after, so the returned text
// holds only what this one call reported.
std::string applyCapturingStderr(const char* spec) {
  testing::internal::CaptureStderr();
  setLogSpecOverride(spec);
  return testing::internal::GetCapturedStderr();
}

class LogSrcTest : public ::testing::Test {
protected:

  // This source's level for testlog, or -1 when it has none.
  static int levelFor(const LogSrc& src) {
    // The map is keyed by the address of the destination, so the lookup needs the very object that
    // testLog() returns, not one of equal name.
    auto it = src.levels.find(&testLog());
    return it == src.levels.end() ? -1 : it->second;
  }

  // Members are destroyed in reverse order, so routing goes first and both sources exist for its
  // whole lifetime.
  LogSrc timer{"TimerManager"};
  LogSrc other{"Other"};
  testsupport::LogRouting routing{""};
};

TEST_F(LogSrcTest, LogValueGrammar) {
  struct Case {
    const char* spec;
    int timerLevel;
    int otherLevel;
    const char* report;  // what stderr shows
  };
  // The rows fix these rules: a later element overrides an earlier one, so a trailing * element
  // brings TimerManager from 100 down to 10; source and destination names match regardless of
  // case; a blank before the number is accepted, but a character after it is not; empty elements
  // and one with an empty destination are skipped without a report. A faulty element does not stop
  // the ones after it.
  const Case cases[] = {
      {"*:testlog:10,TimerManager:testlog:100", 100, 10, ""},
      {"TimerManager:testlog:100,*:testlog:10", 10, 10, ""},
      {"timer*:TESTLOG:100", 100, -1, ""},
      {"*:testlog:0", 0, 0, ""},
      {"*:testlog: 30", 30, 30, ""},
      {"", -1, -1, ""},
      {",,*::10,,", -1, -1, ""},
      {"x:y", -1, -1, "Failed to parse log param element: 'x:y'\n"},
      {"x", -1, -1, "Failed to parse log param element: 'x'\n"},
      {"*:testlog:-1", -1, -1, "Failed to parse log param element: '*:testlog:-1'\n"},
      {"*:testlog:10x", -1, -1, "Failed to parse log param element: '*:testlog:10x'\n"},
      {"*:testlog:", -1, -1, "Failed to parse log param element: '*:testlog:'\n"},
      {"*:testlog:1:2", -1, -1, "Failed to parse log param element: '*:testlog:1:2'\n"},
      {"*:testlog:99999999999", -1, -1,
       "Failed to parse log param element: '*:testlog:99999999999'\n"},
      {"*:nosuch:10", -1, -1, "No LogDest found: 'nosuch'\n"},
      {"x:y,Other:testlog:5", -1, 5, "Failed to parse log param element: 'x:y'\n"},
  };
  // Each value replaces the one before it completely. The row with the empty value shows this:
  // both sources drop from 30 to -1.
  for (const Case& c : cases) {
    std::string report = applyCapturingStderr(c.spec);
    EXPECT_EQ(c.timerLevel, levelFor(timer)) << c.spec;
    EXPECT_EQ(c.otherLevel, levelFor(other)) << c.spec;
    // The effective level equals the testlog entry here because testlog is the one destination
    // named and its own level does not cap the value.
    EXPECT_EQ(c.timerLevel, timer.level) << c.spec;
    // A faulty element is reported when it is applied and again when stored lines are replayed.
    EXPECT_EQ(std::string(c.report) + c.report, report) << c.spec;
  }
}

TEST_F(LogSrcTest, LogParameterChangesApplyTheValue) {
  // Removes any override first, since the parameter's value would have no effect beneath one.
  setLogSpecOverride(nullptr);
  StringParameter* log = Configuration::global()->getStringParam("Log");
  EXPECT_STREQ("plat_param_log", log->locDesc);
  EXPECT_STREQ("", log->defaultValueText().buf);
  // The parameter was fetched as "Log" and is set as "LOG": lookup ignores case. The levels follow
  // at once, with no further call.
  ASSERT_TRUE(Configuration::global()->set("LOG", "Other:testlog:40", 10));
  EXPECT_EQ(40, levelFor(other));
  EXPECT_EQ(-1, levelFor(timer));
  // The override wins over the parameter while it is set.
  setLogSpecOverride("Timer*:testlog:20");
  // An override is not merged with the parameter's value: Other loses its 40 although the override
  // does not mention it.
  EXPECT_EQ(-1, levelFor(other));
  EXPECT_EQ(20, levelFor(timer));
  setLogSpecOverride(nullptr);
  EXPECT_EQ(40, levelFor(other));
  // Returns to the default "", which has no elements, so Other falls from 40 to -1. The
  // configuration is global and would otherwise keep the value after this test.
  log->reset(true);
  EXPECT_EQ(-1, levelFor(other));
}

TEST_F(LogSrcTest, DestinationLevelCapsTheEffectiveLevel) {
  setLogSpecOverride("Other:testlog:200");
  EXPECT_EQ(200, other.level);
  testLog().level = 30;
  // After the recomputation the effective level is the smaller of 200 and 30, while the entry in
  // levels keeps the 200 that was asked for. A source without any destination stays at -1.
  LogSrc::recomputeAllLevels();
  EXPECT_EQ(30, other.level);
  EXPECT_EQ(200, levelFor(other));
  EXPECT_EQ(-1, timer.level);
}

TEST_F(LogSrcTest, LinesAreEscapedAndBounded) {
  setLogSpecOverride("Other:testlog:200");
  struct Case {
    const char* text;
    const char* delivered;
  };
  // The tilde introduces an escape and is therefore doubled itself. A control character becomes ~^
  // and the character whose code differs in bit 0x40: 0x0A gives J (0x4A) and 0x7F gives ? (0x3F).
  // A byte that is not valid UTF-8 becomes ~M- and the byte less 0x80, so 0xE9 gives i (0x69).
  // Valid UTF-8 passes unchanged.
  const Case cases[] = {
      {"plain ASCII {|}", "plain ASCII {|}"},
      {"two\nlines", "two~^Jlines"},
      {"tilde~", "tilde~~"},
      {"tab\tdel\x7f", "tab~^Idel~^?"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xe9!", "bad ~M-i!"},
  };
  for (const Case& c : cases) {
    testLog().lines.clear();
    other.info("%s", c.text);
    EXPECT_EQ(Lines{std::string("30|Other|") + c.delivered}, testLog().lines) << c.text;
  }

  testLog().lines.clear();
  std::string longText(5000, 'x');
  // The text is cut to 4095 bytes; the level and source in front are added by the recording and do
  // not count.
  other.error("%s", longText.c_str());
  ASSERT_EQ(1u, testLog().lines.size());
  EXPECT_EQ("0|Other|" + std::string(4095, 'x'), testLog().lines[0]);

  // A cut never splits a character: 4094 bytes and a two-byte character leave 4094.
  testLog().lines.clear();
  other.error("%s\xc3\xa9", std::string(4094, 'y').c_str());
  EXPECT_EQ("0|Other|" + std::string(4094, 'y'), testLog().lines.at(0));

  testLog().lines.clear();
  // Text is split at line feeds and empty pieces are dropped, so leading, doubled and trailing
  // line feeds produce no lines.
  other.logLines(30, "\n\none\n\ntwo\n");
  EXPECT_EQ((Lines{"30|Other|one", "30|Other|two"}), testLog().lines);
}

TEST_F(LogSrcTest, EachLineGoesToTheDestinationsThatAdmitIt) {
  testsupport::RecordingLogDest second("testlog2");
  // Elements for the same source but different destinations add up instead of replacing each
  // other.
  setLogSpecOverride("Other:testlog:30,Other:testlog2:100");
  other.debug("debug");
  other.info("info");
  // Tests the edge of the limit: a line at exactly 30 passes a level of 30, while 31 reaches only
  // the destination that admits up to 100.
  other.logAt(31, "between");
  EXPECT_EQ((Lines{"30|Other|info"}), testLog().lines);
  EXPECT_EQ((Lines{"100|Other|debug", "30|Other|info", "31|Other|between"}), second.lines);
  setLogSpecOverride(nullptr);  // before second goes
}

TEST_F(LogSrcTest, PrintNamesWrapsTheListAtTheWidth) {
  LogSrc newest("AVeryLongLogSourceNameOfThirtyTwo");
  Lines names;
  // A new source goes to the head of the linked list, so starting from newest visits the sources
  // in the order printNames must show them.
  for (LogSrc* s = &newest; s; s = s->next)
    names.push_back(s->name);

  for (int width : {79, 40}) {
    char* text = nullptr;
    size_t size = 0;
    // The stream sets text and size when it is closed, so they are read only after fclose. The
    // buffer comes from malloc and has to be freed here.
    FILE* out = open_memstream(&text, &size);
    LogSrc::printNames(width, out);
    fclose(out);
    std::string printed(text, size);
    free(text);

    ASSERT_EQ('\n', printed.back());
    Lines lines;
    for (size_t start = 0; start < printed.size();) {
      // The search cannot fail, because the output was just asserted to end in a line feed.
      size_t end = printed.find('\n', start);
      lines.push_back(printed.substr(start, end - start));
      start = end + 1;
    }
    Lines listed;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line = lines[i];
      ASSERT_EQ("  ", line.substr(0, 2)) << printed;
      EXPECT_LE(static_cast<int>(line.size()), width) << line;
      if (i + 1 < lines.size()) {
        // A line breaks only before a name that would not have fitted.
        ASSERT_EQ(',', line.back());
        // If the next line holds a single name and no comma, find returns npos and the huge count
        // simply takes the rest of the line.
        std::string nextName = lines[i + 1].substr(2, lines[i + 1].find(',') - 2);
        // Adds up the line without its comma, the separator ", " and the next name. At width 40
        // the 33-character name fills 35 columns with its indent, so a 2-character name must still
        // join it (39), while a 3-character one may wrap (40).
        EXPECT_GE(static_cast<int>(line.size() - 1 + 2 + nextName.size()), width) << line;
        line.pop_back();
      }
      // The trailing comma was removed above, so the last name on a line ends at the end of the
      // string.
      for (size_t start = 2; start <= line.size();) {
        size_t end = line.find(", ", start);
        if (end == std::string::npos)
          end = line.size();
        listed.push_back(line.substr(start, end - start));
        start = end + 2;
      }
    }
    EXPECT_EQ(names, listed) << printed;
  }
}

// Scenarios of the early phase run in a freshly started process of their own, since the phase
// ends only once per process.
void inFreshProcess(void (*scenario)()) {
  // In this style the child starts the test program anew instead of continuing from a fork, so
  // nothing that earlier tests did to static state is present.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child are not seen by the parent, so they are carried over as exit
  // code 1. _exit skips the destructors of static objects, hence the explicit flush.
  EXPECT_EXIT(
      {
        scenario();
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EarlyLoggingTest, StoredLinesAreReplayedWhenTheLogValueIsApplied) {
  inFreshProcess([] {
    LogSrc src("Early");
    src.info("before %d", 1);
    src.verbose("too detailed");
    // Called for its effect alone: testlog has to be there before a value names it, or the element
    // would be reported as unknown.
    testLog();
    Configuration::global()->set("Log", "*:testlog:30", 0);
    // The replay is framed by two marker lines that carry the level of the element, here 30. The
    // verbose line has level 110 and is not admitted.
    EXPECT_EQ((Lines{"30" + std::string(startLine), "30|Early|before 1",
                     "30" + std::string(finishLine)}),
              testLog().lines);
    // The change line of the Log parameter itself (level 110) stays stored with the verbose line.
    EXPECT_EQ((Lines{"110|Early|too detailed",
                     "110|ConfigParameter|set Log(string) to *:testlog:30, priority 0"}),
              storedLines());

    // The gates stay open until set-up ends: an unadmitted line is stored, not dropped.
    testLog().lines.clear();
    src.debug("debug");
    EXPECT_TRUE(testLog().lines.empty());
    EXPECT_EQ("100|Early|debug", storedLines().back());
  });
}

TEST(EarlyLoggingTest, FinishReplaysOnlyWhatTheLevelsAdmitAndDropsTheRest) {
  inFreshProcess([] {
    LogSrc src("Early");
    testsupport::RecordingLogDest detailed("testlog2");
    testLog();
    setLogSpecOverride("*:testlog:10,Early:testlog2:200");
    // Although created after the value was applied, this source still gets the level 10 of the *
    // element, which its info line at 30 exceeds.
    LogSrc quiet("Quiet");
    src.error("error");
    src.info("info");
    src.debug("debug");
    quiet.info("quiet info");
    EXPECT_EQ((Lines{"0|Early|error"}), testLog().lines);
    EXPECT_EQ((Lines{"0|Early|error", "30|Early|info", "100|Early|debug"}), detailed.lines);
    EXPECT_EQ("30|Quiet|quiet info", storedLines().back()) << "no destination took it";
    testLog().lines.clear();
    finishEarlyLogging();
    EXPECT_TRUE(testLog().lines.empty()) << "30 is above the level of the * element";
    EXPECT_TRUE(storedLines().empty());
    // A second call after the phase has ended must be harmless.
    finishEarlyLogging();

    // Now the gates filter.
    LogSrc unmatched("Unmatched");
    setLogSpecOverride("Early:testlog:30");
    EXPECT_FALSE(src.isOpen(100));
    EXPECT_EQ(-1, unmatched.level);
    // Even an error, at level 0, is above -1, so it is dropped; it is no longer stored as in the
    // early phase.
    unmatched.error("lost");
    src.debug("filtered");
    src.info("kept");
    EXPECT_EQ((Lines{"30|Early|kept"}), testLog().lines);
    EXPECT_TRUE(storedLines().empty());
    setLogSpecOverride(nullptr);
  });
}

TEST(EarlyLoggingTest, ReplayGoesToEveryStarElementInOrder) {
  inFreshProcess([] {
    LogSrc a("A");
    LogSrc b("B");
    testsupport::RecordingLogDest second("testlog2");
    testLog();
    a.error("e");
    b.info("i");
    a.debug("d");
    b.logAt(200, "v");
    testing::internal::CaptureStderr();
    // Only * elements start a replay. A's debug line at 100 is therefore missing from testlog,
    // although A itself has level 200 there. The faulty element is reported but does not keep
    // testlog2 from its turn.
    setLogSpecOverride("A:testlog:200,*:testlog:30,bad,*:testlog2:100");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ((Lines{"30" + std::string(startLine), "0|A|e", "30|B|i",
                     "30" + std::string(finishLine)}),
              testLog().lines);
    // The lines testlog already received come again here, so a stored line may be released only
    // after every * element has had its replay.
    EXPECT_EQ((Lines{"100" + std::string(startLine), "0|A|e", "30|B|i", "100|A|d",
                     "100" + std::string(finishLine)}),
              second.lines);
    // At level 200 this line exceeds both 30 and 100, so it stays stored until finishing drops it.
    EXPECT_EQ((Lines{"200|B|v"}), storedLines());
    finishEarlyLogging();
    EXPECT_TRUE(storedLines().empty());
    setLogSpecOverride(nullptr);
  });
}

TEST(EarlyLoggingTest, LinesNoUsableDestinationTookAreReplayedLater) {
  inFreshProcess([] {
    LogSrc src("Late");
    testLog();
    setLogSpecOverride("*:testlog:30");
    finishEarlyLogging();
    // The level admits the line but the destination cannot take it, so it is stored even though
    // the early phase is over.
    testLog().usable = false;
    src.info("while unusable");
    EXPECT_TRUE(testLog().lines.empty());
    EXPECT_EQ((Lines{"30|Late|while unusable"}), storedLines());
    testLog().usable = true;
    // Applying a value starts the replay. The new level 31 shows in the marker lines, while the
    // stored line keeps its own 30.
    setLogSpecOverride("*:testlog:31");
    EXPECT_EQ((Lines{"31" + std::string(startLine), "30|Late|while unusable",
                     "31" + std::string(finishLine)}),
              testLog().lines);
    EXPECT_TRUE(storedLines().empty());
  });
}

} // namespace
} // namespace plat
