/*
 * Exercises FilePtr on real files in temporary folders, on the standard streams and on a device
 * that refuses writes. Streams are often held in inner blocks, so that the destructor has closed
 * them before the file is examined. Failures are checked by exception type and often also by error
 * number or exact message, together with the state that the object or file is left in.
 */
#include "base/plat/FilePtr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "testsupport/TempDir.h"

using plat::FilePtr;
using testsupport::readFile;

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st));
  // The mask strips the file type from st_mode and leaves the permission bits.
  return st.st_mode & 07777;
}

// A stream on /dev/full with unwritten bytes: flushing or closing it fails with ENOSPC.
FILE* fullStream() {
  FILE* f = fopen("/dev/full", "we");
  // fputs succeeds because the bytes only reach the stdio buffer; the failing write happens at the
  // flush or close.
  fputs("pending", f);
  return f;
}

TEST(FilePtr, DashIsStandardInputOrOutput) {
  FilePtr in("-", FilePtr::Read, 0);
  EXPECT_EQ(stdin, in.file);
  // Not owning the stream keeps the destructor from closing the test program's own standard input.
  EXPECT_FALSE(in.owns);
  FilePtr out("-", FilePtr::Write, 0);
  EXPECT_EQ(stdout, out.file);
  EXPECT_FALSE(out.owns);
  try {
    FilePtr update("-", FilePtr::Update, 0);
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ("Invalid mode for stdin/stdout", e.message);
  }
}

TEST(FilePtr, OpenFailureThrowsUnlessItMayFail) {
  testsupport::TempDir tmp;
  std::string missing = tmp / "missing";
  FilePtr quiet(missing.c_str(), FilePtr::Read, FilePtr::MayFail);
  EXPECT_EQ(nullptr, quiet.file);
  try {
    FilePtr loud(missing.c_str(), FilePtr::Read, 0);
    ADD_FAILURE();
  } catch (plat::SystemException& e) {
    EXPECT_EQ(ENOENT, e.errorCode);
    EXPECT_EQ("Error opening \"" + missing + "\": No such file or directory (2)",
              std::string(e.message));
  }
  // Update does not create a file unless Create or Truncate is given, so the missing path fails
  // here as well.
  EXPECT_THROW(FilePtr(missing.c_str(), FilePtr::Update, 0), plat::SystemException);

  // The target has content so that the check at the end can show that the refused open left it
  // unchanged.
  std::string target = tmp.write("target", "keep"), link = tmp / "link";
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  try {
    FilePtr planted(link.c_str(), FilePtr::Update, FilePtr::Create | FilePtr::NoFollow);
    ADD_FAILURE() << "a link was followed";
  } catch (plat::SystemException& e) {
    EXPECT_EQ(ELOOP, e.errorCode);
  }
  EXPECT_EQ("keep", readFile(target));
}

TEST(FilePtr, ModesAndFlags) {
  testsupport::TempDir tmp;
  // Fixes the permissions the cases expect: 0664 becomes 0644 under this mask, while 0600 is
  // unaffected.
  umask(022);
  // Update overwrites from the start without shortening, so writing "N" over "old" gives "Nld";
  // with Truncate only "N" is left.
  struct Case {
    int mode, flags;
    const char* before;  // null: the file does not exist
    const char* write;
    const char* after;
    mode_t perms;
  } cases[] = {
      {FilePtr::Write, 0, "old", "new", "new", 0644},
      {FilePtr::Write, 0, nullptr, "new", "new", 0644},
      {FilePtr::Write, FilePtr::Private, nullptr, "new", "new", 0600},
      {FilePtr::Write, FilePtr::Append, "old", "+", "old+", 0644},
      {FilePtr::Update, 0, "old", "N", "Nld", 0644},
      {FilePtr::Update, FilePtr::Create, nullptr, "new", "new", 0644},
      {FilePtr::Update, FilePtr::Create, "old", "N", "Nld", 0644},
      {FilePtr::Update, FilePtr::Truncate | FilePtr::Create, "old", "N", "N", 0644},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string name = std::to_string(i++), path = tmp / name;
    if (c.before)
      tmp.write(name, c.before);
    {
      // The inner block closes the stream before the checks, since the bytes may sit in the stdio
      // buffer until then.
      FilePtr f(path.c_str(), c.mode, c.flags);
      ASSERT_NE(nullptr, f.file) << path;
      EXPECT_TRUE(fcntl(fileno(f.file), F_GETFD) & FD_CLOEXEC);
      fputs(c.write, f.file);
    }
    // i was already advanced when the file name was made, so i - 1 is the current case.
    EXPECT_EQ(c.after, readFile(path)) << "case " << i - 1;
    EXPECT_EQ(c.perms, modeOf(path)) << "case " << i - 1;
  }
}

TEST(FilePtr, ResetAndFlushReportCloseFailures) {
  {
    FilePtr f(fullStream(), true);
    EXPECT_THROW(f.flush(), plat::SystemException);
  }
  FilePtr f(fullStream(), true);
  try {
    f.reset(stdin, false);
    ADD_FAILURE();
  } catch (plat::SystemException& e) {
    EXPECT_EQ(ENOSPC, e.errorCode);
    EXPECT_STREQ("fclose: No space left on device (28)", e.message);
  }
  // The close failed, but the new stream and its ownership had been taken over before the
  // exception.
  EXPECT_EQ(stdin, f.file);
  EXPECT_FALSE(f.owns);
  // The destructor logs the failure and does not throw.
  EXPECT_NO_THROW({ FilePtr closing(fullStream(), true); });
}

TEST(FilePtr, ReadLine) {
  testsupport::TempDir tmp;
  // Far longer than the buffer readLine starts with, so the line has to be put together from
  // several reads.
  std::string longLine(1000, 'x');
  FilePtr f(tmp.write("t", "ab\ncd").c_str(), FilePtr::Read, 0);
  FilePtr g(tmp.write("u", "\n" + longLine + "\nbad\xff\n").c_str(), FilePtr::Read, 0);
  plat::DString line;
  EXPECT_TRUE(f.readLine(line));
  EXPECT_STREQ("ab", line.get());
  EXPECT_TRUE(f.readLine(line));
  // The last line has no newline but still counts as a line; only the following call returns
  // false, and it empties the text.
  EXPECT_STREQ("cd", line.get());
  EXPECT_FALSE(f.readLine(line));
  EXPECT_STREQ("", line.str());

  EXPECT_TRUE(g.readLine(line));
  // An empty line and the end of the file both give empty text; only the return value tells them
  // apart.
  EXPECT_STREQ("", line.get());
  EXPECT_TRUE(g.readLine(line));
  EXPECT_EQ(longLine, line.get());
  EXPECT_TRUE(g.readLine(line));
  // The byte ff is never valid in UTF-8 and is replaced by U+FFFD, which takes three bytes.
  EXPECT_STREQ("bad\xef\xbf\xbd", line.get());
  EXPECT_FALSE(g.readLine(line));
}

TEST(FilePtr, ReadAll) {
  testsupport::TempDir tmp;
  std::string content(101, 'z');
  // A zero byte in the middle shows that the length, not a terminator, decides how much is
  // returned.
  content[50] = '\0';
  std::string path = tmp.write("f", content);
  {
    FilePtr f(path.c_str(), FilePtr::Read, 0);
    // A limit equal to the file's 101 bytes is accepted; the next block shows that 100 is refused.
    plat::MBuf<unsigned char> all = f.readAll(101);
    ASSERT_EQ(101, all.length);
    EXPECT_EQ(content, std::string(reinterpret_cast<char*>(all.data), all.length));
    EXPECT_FALSE(all.wipe);
  }
  {
    FilePtr f(path.c_str(), FilePtr::Read, 0);
    try {
      f.readAll(100);
      ADD_FAILURE();
    } catch (plat::Exception& e) {
      EXPECT_STREQ("Error: file is too large (101 > 100)", e.message);
    }
  }
  {
    // Fewer bytes than the file's length must fail, not hand out unread memory.
    FilePtr f(path.c_str(), FilePtr::Read, 0);
    // From offset 10 only 91 of the 101 bytes can be read, although the length still says 101.
    fseek(f.file, 10, SEEK_SET);
    EXPECT_THROW(f.readAll(1000), plat::Exception);
  }
  FilePtr empty(tmp.write("empty", "").c_str(), FilePtr::Read, 0);
  EXPECT_THROW(empty.readAll(100), plat::SystemException);
}

} // namespace
