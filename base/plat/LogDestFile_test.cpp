/*
 * Drives file destinations against real files in temporary directories: a test points a
 * destination at a path, writes lines, then checks what is left on disk. Setting the path opens
 * nothing by itself, so old files and their times must be in place before the first write, which
 * is when rotation and retention happen. CompactLog and LogKeepDays are overridden before the
 * destination is built. The last two tests cover the shared file destination, steered through
 * configuration, and the colour helpers.
 */
#include "base/plat/LogDestFile.h"

#include <ctime>
#include <dirent.h>
#include <set>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/plat/Configuration.h"
#include "base/plat/Exception.h"
#include "base/plat/unix/osutil.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/SavedEnv.h"
#include "testsupport/TempDir.h"

namespace {

using plat::Configuration;

// ASSERT_TRUE returns from this helper alone, so after a refused value the calling test still runs
// on. An exception thrown while the value is applied passes through to the caller.
void set(const char* name, const char* value) {
  ASSERT_TRUE(Configuration::global()->set(name, value, 10)) << name;
}

// Sets access and modification time alike; rotation names and retention are tested through the
// latter.
void setModified(const std::string& path, time_t when) {
  struct utimbuf times = {when, when};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// struct tm counts years from 1900 and months from 0, so 2026 and 8 become 126 and 7. With
// tm_isdst at -1, mktime works out itself whether daylight saving applies to that local time.
time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// The number in angle brackets is 8 plus the syslog severity: level 0 gives 8 + 3 = 11, level 10
// gives 13, level 30 gives 14 and level 100 gives 15. Level 3 lies between two named levels and
// gets the severity in between, 12.
TEST(LogDestFile, FullFormatLinesCarryPriorityTimeHostAndApplication) {
  testsupport::TempDir dir;
  plat::LogDestFile dest("testfile", "qivtest", nullptr);
  dest.setPath((dir / "a.log").c_str());
  struct Case {
    int level;
    int priority;
  };
  for (Case c : {Case{30, 14}, Case{0, 11}, Case{3, 12}, Case{10, 13}, Case{100, 15}})
    dest.write(c.level, "FdIo", ("level " + std::to_string(c.level)).c_str());
  std::string text = testsupport::readFile(dir / "a.log");
  std::string host = os::getHostName().str();
  std::string pid = std::to_string(getpid());
  for (Case c : {Case{30, 14}, Case{0, 11}, Case{3, 12}, Case{10, 13}, Case{100, 15}}) {
    // The file holds all five lines, so the pattern is searched for, not matched whole; its final
    // newline pins the end of the text.
    std::regex line("<" + std::to_string(c.priority) +
                    "> \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z " + host + " qivtest\\[" +
                    pid + "\\]: FdIo: level " + std::to_string(c.level) + "\n");
    EXPECT_TRUE(std::regex_search(text, line)) << c.level << "\n" << text;
  }
}

// The header is set before the first write, because that write opens the file and puts the header
// at its head.
TEST(LogDestFile, CompactFormatAndHeaderOncePerFile) {
  testsupport::TempDir dir;
  testsupport::ParamOverride compact("CompactLog", "1");
  plat::LogDestFile::setHeader("Product header");
  plat::LogDestFile dest("testfile", "qivtest", nullptr);
  dest.setPath((dir / "a.log").c_str());
  dest.write(30, "FdIo", "one");
  dest.write(30, "FdIo", "two");
  // The header is static, shared by all destinations of the process, so it is reset before other
  // tests write their files.
  plat::LogDestFile::setHeader(nullptr);
  std::string text = testsupport::readFile(dir / "a.log");
  // regex_match must consume the whole file, so a second header before "two" would fail here.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("Product header\n\\d\\d:\\d\\d:\\d\\d\\.\\d{3} FdIo: one\n"
                       "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} FdIo: two\n")))
      << text;
}

// The old file's local modification time, 2026-08-20 11:40:13, becomes the suffix 20260820114013.
// That name is already taken, so the rotated file gets "(1)" between the log's name and the
// suffix.
TEST(LogDestFile, OpenRotatesTheOldFileUnderItsTimeAndSamePathChangesNothing) {
  testsupport::TempDir dir;
  std::string log = dir.write("a.log", "old\n");
  setModified(log, localTime(2026, 8, 20, 11, 40, 13));
  dir.write("a.log.20260820114013", "taken\n");
  // A current time gives retention by age no cause to remove the file that occupies the name.
  setModified(dir / "a.log.20260820114013", time(nullptr));

  plat::LogDestFile dest("testfile", "qivtest", nullptr);
  EXPECT_FALSE(dest.isUsable());
  dest.setPath(log.c_str());
  EXPECT_TRUE(dest.isUsable());
  dest.write(0, "Test", "new");
  // Reopening here would rotate the file again and carry "new" away; finding both lines in one
  // file shows that it stayed open.
  dest.setPath(log.c_str());
  dest.write(0, "Test", "newer");

  EXPECT_EQ(testsupport::readFile(dir / "a.log(1).20260820114013"), "old\n");
  std::string text = testsupport::readFile(log);
  EXPECT_NE(text.find("Test: new\n"), std::string::npos);
  EXPECT_NE(text.find("Test: newer\n"), std::string::npos);
}

TEST(LogDestFile, RetentionRemovesOldRotatedFilesIncludingNumberedOnes) {
  testsupport::TempDir dir;
  testsupport::ParamOverride keepDays("LogKeepDays", "2");
  time_t old = time(nullptr) - 3 * 86400;
  for (const char* name : {"a.log.20200101000000", "a.log(3).20200101000000", "a.logbook", "b.log.1"})
    setModified(dir.write(name, "x"), old);
  setModified(dir.write("a.log.recent", "x"), time(nullptr));

  plat::LogDestFile dest("testfile", "qivtest", nullptr);
  dest.setPath((dir / "a.log").c_str());
  dest.write(0, "Test", "line");
  for (const char* gone : {"a.log.20200101000000", "a.log(3).20200101000000"})
    EXPECT_NE(access((dir / gone).c_str(), F_OK), 0) << gone;
  for (const char* kept : {"a.logbook", "b.log.1", "a.log.recent"})
    EXPECT_EQ(access((dir / kept).c_str(), F_OK), 0) << kept;
}

TEST(LogDestFile, FailedRotationAppendsInsteadOfTruncating) {
  testsupport::TempDir dir;
  std::string sub = dir / "locked";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  // The other user needs search permission on the temporary directory to reach the log inside it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string log = dir.write("locked/a.log", "precious\n", 0666);
  // Unlike a mode given at creation, chmod is not narrowed by the umask, so the other user can
  // surely open the file for writing.
  ASSERT_EQ(chmod(log.c_str(), 0666), 0);
  // A directory nobody may write to: the old file cannot be renamed, but can be opened.
  testsupport::ChildEnd end = testsupport::runAsUser(testsupport::unusedUid, testsupport::unusedUid, [&] {
    plat::LogDestFile dest("testfile", "qivtest", nullptr);
    dest.setPath(log.c_str());
    dest.write(0, "Test", "appended");
    return 0;
  });
  // The exit code shows only that the child ran to its end; the file's content is judged here in
  // the parent.
  ASSERT_TRUE(end.exited && end.code == 0);
  std::string text = testsupport::readFile(log);
  // rfind with position 0 can match only at the start, so this checks that the old content still
  // leads the file.
  EXPECT_EQ(text.rfind("precious\n", 0), 0u) << text;
  EXPECT_NE(text.find("Test: appended"), std::string::npos);
}

// A mistaken LogFile or LogDir must never move a directory, FIFO or device out of the way.
TEST(LogDestFile, OnlyARegularFileIsRotatedAnythingElseIsLeftInPlace) {
  testsupport::TempDir dir;
  std::string folder = dir / "folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  dir.write("folder/keep", "x");
  std::string fifo = dir / "fifo";
  // Nothing reads from this FIFO, so a blocking open for writing would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string link = dir / "link";
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    std::string object;
  };
  // object is what stat finds behind path: for the trailing slash and for the link that is the
  // folder itself.
  for (const Case& c : {Case{folder, folder}, Case{folder + "/", folder}, Case{fifo, fifo},
                        Case{link, folder}}) {
    struct stat before;
    ASSERT_EQ(stat(c.object.c_str(), &before), 0);
    plat::LogDestFile dest("testfile", "qivtest", nullptr);
    dest.setPath(c.path.c_str());
    dest.write(0, "Test", "line");
    EXPECT_EQ(dest.file.file, nullptr) << c.path;
    struct stat after;
    ASSERT_EQ(stat(c.object.c_str(), &after), 0) << c.path;
    // The same inode and file type under the same name mean that the object was neither moved nor
    // replaced.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.path;
    EXPECT_EQ((after.st_mode ^ before.st_mode) & S_IFMT, 0u) << c.path;
  }
  EXPECT_EQ(testsupport::readFile(folder + "/keep"), "x");
  std::set<std::string> names;
  DIR* d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d))
    names.insert(e->d_name);
  closedir(d);
  // A rotated copy under any name would show up as an extra entry.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "fifo", "folder", "link"}));
}

TEST(LogDestFile, FileLoggingFollowsLogDirAndLogFile) {
  testsupport::TempDir dir;
  testsupport::ParamOverride file("LogFile", "a.log");
  // The trailing slash checks that joining LogDir and LogFile does not double it; the same
  // directory without a slash must give the same path below.
  testsupport::ParamOverride logDir("LogDir", (dir.path() + "/").c_str());
  plat::createFileLogDest("qivtest", false);
  plat::LogDestFile* dest = plat::getFileLogDest();
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ(dest->path, nullptr) << "not enabled yet";
  plat::enableFileLogging(true);
  EXPECT_STREQ(dest->path, (dir / "a.log").c_str());
  set("LogDir", dir.path().c_str());
  EXPECT_STREQ(dest->path, (dir / "a.log").c_str());
  set("LogFile", "/tmp/x.log");
  // An absolute LogFile is used as it is, without LogDir in front.
  EXPECT_STREQ(dest->path, "/tmp/x.log");
  set("LogFile", "a.log");
  set("LogDir", "");
  EXPECT_STREQ(dest->path, "/a.log");

  unsetenv("QIV_NO_SUCH_VAR");
  try {
    set("LogDir", "$QIV_NO_SUCH_VAR/logs");
    // Reached only if the unknown variable was accepted; FAIL then ends the test.
    FAIL() << "no exception";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.message, "unknown environment variable: QIV_NO_SUCH_VAR");
  }
  plat::enableFileLogging(false);
  EXPECT_EQ(dest->path, nullptr);
}

TEST(LogDestFile, ColourOnlyOnColourTerminals) {
  // 31 lies just above the information level, so it already counts as debug, severity 7.
  EXPECT_EQ(plat::severityOfLevel(31), 7);
  testsupport::SavedEnv term("TERM");
  setenv("TERM", "xterm-256color", 1);
  EXPECT_FALSE(plat::colourSupported(-1)) << "not a terminal";
  testsupport::TempDir dir;
  FILE* f = fopen((dir / "c").c_str(), "w");
  // setColour does not ask whether the stream is a terminal: the code is written to a plain file
  // too, between ESC [ and m.
  plat::setColour(f, "31;1", true);
  fclose(f);
  EXPECT_EQ(testsupport::readFile(dir / "c"), "\033[31;1m");
}

} // namespace
