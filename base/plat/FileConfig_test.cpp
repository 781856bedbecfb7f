/*
 * Checks the configuration file format from text to registry or map and back to disk. In-memory
 * streams carry the parsing cases, while files in temporary folders carry loading, editing and
 * missing-file cases. A fresh Registry starts from known defaults, so a refused or unmatched line
 * shows as an unchanged value. Written files are compared as whole strings, which also fixes the
 * order of entries and shows whether a call rewrote the file.
 */
#include "base/plat/FileConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/plat/Exception.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

namespace plat {
namespace {

using testsupport::readFile;

// A registry of one parameter of each kind that a file line can reach.
struct Registry {
  Registry() { config.logChanges = false; }
  // Declared before the parameters because they receive its address on construction. Members are
  // destroyed in reverse order, so the registry also outlives them.
  Configuration config{"Test", nullptr};
  StringParameter log{"Log", "d", "", false, &config};
  StringParameter str{"Str", "d", "def", false, &config};
  BoolParameter flag{"Flag", "d", false, false, &config};
  // The bounds 0 and 100 give the tests a value that is refused for its range, such as 200.
  IntParameter num{"Num", "d", 1, false, &config, 0, 100};
};

// Renders a map through the real writer, so that one string comparison covers entries, order and
// escaping.
std::string mapText(const ConfigValueMap& map) {
  rdr::MemOutStream out;
  FileConfig::writeStream(out, map);
  return out.takeDString().buf;
}

ConfigValueMap readText(const std::string& text) {
  rdr::MemInStream in(text.data(), static_cast<int>(text.size()));
  ConfigValueMap map;
  FileConfig::readStream(in, map, nullptr);
  return map;
}

TEST(FileConfig, LinesSetParameters) {
  // The columns after file are the values expected once it is loaded; "", "def", false and 1 are
  // the defaults and mean that no line took effect or that it set the same value.
  struct Case {
    const char* file;
    const char* log;
    const char* str;
    bool flag;
    int num;
  } cases[] = {
      {"  \tLog=V   \n", "V", "def", false, 1},
      {"Log = x\n", "", "def", false, 1},
      {"Flag\n", "", "def", true, 1},
      {"Flag=\nStr=\n", "", "", true, 1},
      {"Str=line1\\nline2\n", "", "line1\nline2", false, 1},
      {"Str=a\\tb\\\\c\n", "", "a\\tb\\c", false, 1},
      {"Str=x\r\nNum=3", "", "x", false, 3},
      {"Str=end\\n  \t\n", "", "end\n", false, 1},
      {"Str=cr\\r\n", "", "cr\r", false, 1},
      {"Str=a=b\n", "", "a=b", false, 1},
      {"Str=trailing\\", "", "trailing\\", false, 1},
      {"# Str=x\n;Str=y\n\n[Section]\nStr=z\n", "", "z", false, 1},
      {"str=1\nSTR=2\n", "", "2", false, 1},
      {"Num=abc\nNum=200\nNope=1\nStr=ok\n", "", "ok", false, 1},
  };
  // "Log = x" leaves Log alone because the blank before '=' belongs to the name. Flag turns on
  // with a null value as well as an empty one. '#', ';' and '[' have no special meaning: such
  // lines just name unknown parameters. Num=abc and Num=200 are refused, yet loading goes on to
  // Str=ok.
  for (const Case& c : cases) {
    // Built anew for each case, so that no value carries over from the one before.
    Registry r;
    rdr::MemInStream in(c.file, static_cast<int>(strlen(c.file)));
    FileConfig::loadStream(in, &r.config, 10);
    EXPECT_STREQ(r.log.getValue(), c.log) << c.file;
    EXPECT_STREQ(r.str.getValue(), c.str) << c.file;
    EXPECT_EQ(r.flag.getValue(), c.flag) << c.file;
    EXPECT_EQ(r.num.getValue(), c.num) << c.file;
  }
}

TEST(FileConfig, MapKeepsFirstSpellingAndWritesSorted) {
  // The two blank lines share one entry with an empty name, which makes five with b, A, Null and
  // Empty. The later b and a lines replace values but keep the first spelling of the name.
  ConfigValueMap map = readText("  b=2\nA=1\n\nNull\nEmpty=\n\nb=\\\\x\\n\na=one\n");
  EXPECT_EQ(map.size(), 5u);
  EXPECT_TRUE(map[String("null")].isNull());
  EXPECT_STREQ(map[String("empty")].buf, "");
  // The entry with the empty name sorts first and is written as a blank line. Sorting ignores
  // case, since b comes before Empty.
  EXPECT_EQ(mapText(map), "\nA=one\nb=\\\\x\\n\nEmpty=\nNull\n");
}

TEST(FileConfig, AliasesStoreTheirTargets) {
  Configuration config("Test", nullptr);
  ParameterAlias both("First", "Second");
  config.addAlias("Pair", &both);
  // The length 15 covers both lines with their newlines: 7 bytes for pair=7 and 8 for Other=1. The
  // lower-case name still finds the alias Pair, and only its two targets are stored.
  rdr::MemInStream in("pair=7\nOther=1\n", 15);
  ConfigValueMap map;
  FileConfig::readStream(in, map, &config.aliases);
  EXPECT_EQ(mapText(map), "First=7\nOther=1\nSecond=7\n");
}

TEST(FileConfig, EscapedValuesSurviveAWriteAndARead) {
  // The value ends in a carriage return and a newline, which would be lost as a line end if they
  // were written unescaped.
  const char* value = "back\\slash\nline \r\n";
  EXPECT_STREQ(FileConfig::escape(value).buf, "back\\\\slash\\nline \\r\\n");
  EXPECT_STREQ(FileConfig::escape("").buf, "");
  testsupport::TempDir dir;
  std::string path = dir / "app";
  FileConfig::setValue(path.c_str(), "Str", value, 0);
  Registry r;
  FileConfig::load(&r.config, path.c_str(), 10);
  EXPECT_STREQ(r.str.getValue(), value);
  EXPECT_EQ(r.str.priority(), 10);
}

TEST(FileConfig, MissingFiles) {
  testsupport::TempDir dir;
  Registry r;
  // The first path is simply absent and the second lies below a regular file, which covers ENOENT
  // and ENOTDIR.
  for (std::string path : {dir / "none", dir.write("file", "") + "/below"}) {
    try {
      FileConfig::load(&r.config, path.c_str(), 10);
      FAIL() << path;
    } catch (const SystemException& e) {
      EXPECT_TRUE(e.errorCode == ENOENT || e.errorCode == ENOTDIR) << e.errorCode;
    }
    ConfigValueMap map;
    EXPECT_THROW(FileConfig::readFile(path.c_str(), map, nullptr), SystemException);
  }

  std::string path = dir / "app";
  // Must run before setValue, which creates the file whose absence is checked here.
  FileConfig::removeValue(path.c_str(), "Str", 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "removing from a missing file creates nothing";
  FileConfig::setValue(path.c_str(), "Str", "x", 0);
  EXPECT_EQ(readFile(path), "Str=x\n");
}

TEST(FileConfig, ReadChangeRewrite) {
  testsupport::TempDir dir;
  // The file starts out unsorted on purpose: its order tells whether a call has rewritten it.
  std::string path = dir.write("app", "b=2\na=1\n");
  FileConfig::addValueIfAbsent(path.c_str(), "B", "9", 0);
  EXPECT_EQ(readFile(path), "b=2\na=1\n") << "present in another case: not rewritten";
  FileConfig::removeValue(path.c_str(), "absent", 0);
  EXPECT_EQ(readFile(path), "a=1\nb=2\n") << "rewritten sorted although nothing was removed";
  FileConfig::addValueIfAbsent(path.c_str(), "c", "3", 0);
  // "A" and "B" address the entries a and b; the first takes the new value but keeps its old
  // spelling in the file.
  FileConfig::setValue(path.c_str(), "A", "new", 0);
  FileConfig::removeValue(path.c_str(), "B", 0);
  EXPECT_EQ(readFile(path), "a=new\nc=3\n");
}

TEST(FileConfig, SaveChangedWritesOnlyDifferences) {
  testsupport::TempDir dir;
  std::string path = dir / "app";
  Registry current;
  Registry reference;
  FileConfig::saveChanged(&current.config, path.c_str(), &reference.config, 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "nothing differs: no file";

  // The stored oldnum=5 is read as Num=5 and then overwritten by 7, so no line with the old name
  // remains. Keep matches no parameter and survives.
  ParameterAlias oldName("Num");
  current.config.addAlias("OldNum", &oldName);
  dir.write("app", "oldnum=5\nKeep=me\n");
  current.num.setValue(7, 10);
  current.str.setFromText("changed", 10);
  // This parameter has no counterpart in reference, so it must not appear in the written file.
  StringParameter onlyHere("OnlyHere", "d", "x", false, &current.config);
  ConfigValueMap map;
  EXPECT_TRUE(FileConfig::collectChanged(&current.config, &reference.config, map));
  FileConfig::saveChanged(&current.config, path.c_str(), &reference.config, 0);
  EXPECT_EQ(readFile(path), "Keep=me\nNum=7\nStr=changed\n");
}

TEST(FileConfig, OverlongLineStopsAfterEarlierLines) {
  std::string text = "Str=first\nLog=" + std::string(262145, 'x') + "\nNum=5\n";
  Registry r;
  rdr::MemInStream in(text.data(), static_cast<int>(text.size()));
  // Str is already set when the long second line throws, and Num after it is never reached, so it
  // keeps its default of 1.
  EXPECT_THROW(FileConfig::loadStream(in, &r.config, 10), rdr::StringTooLongException);
  EXPECT_STREQ(r.str.getValue(), "first");
  EXPECT_EQ(r.num.getValue(), 1);
}

TEST(FileConfig, LogsWhereItLooksAndReads) {
  testsupport::TempDir dir;
  testsupport::LogRouting routing("FileConfig:testlog:200");
  Registry r;
  std::string missing = dir / "missing";
  EXPECT_THROW(FileConfig::load(&r.config, missing.c_str(), 10), SystemException);
  std::string present = dir.write("present", "Str=1\n");
  FileConfig::load(&r.config, present.c_str(), 10);
  // The failed load leaves only its "Looking for" line; the successful one adds "Reading". The
  // prefixes 110 and 100 belong to the verbose and the debug call.
  EXPECT_EQ(testsupport::testLog().linesOf("FileConfig"),
            (std::vector<std::string>{"110|Looking for Test config in " + missing,
                                      "110|Looking for Test config in " + present,
                                      "100|Reading Test config from " + present}));
}

// The file is what the caller opened, named by path in the log, read to its end whatever its
// length, and closed once read.
TEST(FileConfig, ReadsTheDescriptorTheCallerOpened) {
  testsupport::TempDir dir;
  testsupport::LogRouting routing("FileConfig:testlog:200");
  Registry r;
  // No file of this name is created, so the settings can come only from the descriptor, and the
  // path serves the log.
  std::string named = dir / "named";
  std::string earlier;
  // These lines of 12 bytes make 240000 bytes ahead of the last one, so Str becomes "opened" only
  // if the stream is read to its end.
  for (int i = 0; i < 20000; ++i)
    earlier += "Str=earlier\n";
  std::string opened = dir.write("opened", earlier + "Str=opened\n");
  auto missing = []() -> int { throw SystemException("open", ENOENT); };
  EXPECT_THROW(FileConfig::load(&r.config, named.c_str(), 10, missing), SystemException);
  // Kept outside the lambda so that the test can ask about the descriptor after load has returned.
  int fd = -1;
  FileConfig::load(&r.config, named.c_str(), 10,
                   [&] { return fd = open(opened.c_str(), O_RDONLY | O_CLOEXEC); });
  EXPECT_STREQ(r.str.getValue(), "opened");
  EXPECT_EQ(r.str.priority(), 10);
  ASSERT_GE(fd, 0);
  // fcntl fails on a descriptor that is no longer open, which shows that load closed it.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(testsupport::testLog().linesOf("FileConfig"),
            (std::vector<std::string>{"110|Looking for Test config in " + named,
                                      "110|Looking for Test config in " + named,
                                      "100|Reading Test config from " + named}));
}

} // namespace
} // namespace plat
