/*
 * Pins down the byte form in which shared memory descriptors travel, what the reader accepts or
 * refuses, and where markers go when the usual folder belongs to someone else. The descriptor
 * cases build their bytes with the write functions or with u32 and read them back through a memory
 * stream, so no segment has to exist. The marker case makes real segments as another user in a
 * child process, which needs the privilege to change users and owners.
 */
#include "base/plat/unix/SharedMem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "base/plat/unix/SharedMemPosix.h"
#include "base/plat/unix/SharedMemSysV.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "testsupport/AppTempDir.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempDir.h"

namespace {

using plat::SharedMemDescriptor;

// The length is passed along because the bytes contain NULs.
std::string bytesOf(rdr::MemOutStream& out) {
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// High byte first: 1025 = 0x0401 gives 00 00 04 01.
std::string u32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

TEST(SharedMemDescriptor, WireFormIsBigEndian) {
  rdr::MemOutStream out;
  SharedMemDescriptor::writePosix(out, 0x800000, "/qiv-4242-1", false, 0);
  // Kind 0, size 00 80 00 00, name length 11 (0x0b), the name without a terminator, the flag and
  // the offset: 1 + 4 + 4 + 11 + 1 + 8 = 29 bytes.
  EXPECT_EQ(bytesOf(out), std::string("\0\0\x80\0\0\0\0\0\x0b/qiv-4242-1\0\0\0\0\0\0\0\0\0", 29));

  rdr::MemOutStream sysV;
  SharedMemDescriptor::writeSysV(sysV, 0x800000, 7);
  EXPECT_EQ(bytesOf(sysV), std::string("\x01\0\x80\0\0\0\0\0\x07", 9));
}

TEST(SharedMemDescriptor, ReadsWhatWasWritten) {
  // Both descriptors share one stream, so the second reads correctly only if the first consumed
  // exactly its own bytes. The offset needs more than 32 bits, 0x7fffffff is the largest signed
  // 32-bit size, and 0 is a valid segment id.
  rdr::MemOutStream out;
  SharedMemDescriptor::writePosix(out, 4096, "/data/frame", true, 0x123456789aULL);
  SharedMemDescriptor::writeSysV(out, 0x7fffffff, 0);
  rdr::MemInStream in(out.data(), out.length());
  SharedMemDescriptor posix = SharedMemDescriptor::read(in);
  EXPECT_EQ(posix.kind, SharedMemDescriptor::Posix);
  EXPECT_EQ(posix.size, 4096);
  EXPECT_STREQ(posix.path.get(), "/data/frame");
  EXPECT_TRUE(posix.isFile);
  EXPECT_EQ(posix.offset, 0x123456789aULL);
  SharedMemDescriptor sysV = SharedMemDescriptor::read(in);
  EXPECT_EQ(sysV.kind, SharedMemDescriptor::SysV);
  EXPECT_EQ(sysV.size, 0x7fffffff);
  EXPECT_EQ(sysV.shmid, 0);
  EXPECT_TRUE(in.atEnd());
}

TEST(SharedMemDescriptor, ReaderTakesAnyNonZeroFlagAndRepairsTheName) {
  // 1024 bytes is the longest name accepted; the next test has 1025 refused. The string has to
  // outlive cases, whose path points into its buffer.
  std::string longest(1024, 'n');
  struct Case {
    std::string name;
    char isFile;
    const char* path;
    bool file;
  } cases[] = {
      {"/ok", 7, "/ok", true},
      {"/caf\xe9", 0, "/caf\xef\xbf\xbd", false},
      {longest, 0, longest.c_str(), false},
  };
  // A lone e9 byte is not valid UTF-8 and comes back as U+FFFD, encoded ef bf bd, so a name of 5
  // bytes is read as 7.
  for (const Case& c : cases) {
    std::string wire = std::string(1, '\0') + u32(16) + u32(c.name.size()) + c.name + c.isFile +
                       std::string(8, '\0');
    rdr::MemInStream in(wire.data(), wire.size());
    SharedMemDescriptor d = SharedMemDescriptor::read(in);
    EXPECT_STREQ(d.path.get(), c.path);
    EXPECT_EQ(d.isFile, c.file);
  }
}

TEST(SharedMemDescriptor, RefusesWhatCannotBeMapped) {
  // One flag byte and eight offset bytes, the part of a Posix descriptor that follows the name.
  std::string tail(9, '\0');
  struct Case {
    std::string wire;
    const char* message;
  } cases[] = {
      {"\x02" + u32(16), "Unsupported memory type received"},
      {"\xff", "Unsupported memory type received"},
      {std::string(1, '\0') + u32(0x80000000) + u32(1) + "/" + tail, "Bad shared memory size 2147483648"},
      {"\x01" + u32(0xffffffff) + u32(1), "Bad shared memory size 4294967295"},
      {std::string(1, '\0') + u32(16) + u32(1025) + std::string(1025, 'n') + tail,
       "String exceeds maximum length"},
      {std::string(1, '\0') + u32(16) + u32(0xffffffff), "String exceeds maximum length"},
      {std::string(1, '\0') + u32(16) + u32(6) + std::string("/a\0bcd", 6) + tail,
       "Bad shared memory name"},
      {"\x01" + u32(16) + u32(0xffffffff), "Bad SharedMemSysV id -1"},
      {"\x01" + u32(16) + "\0\0", "End of in-memory input stream"},
      {std::string(1, '\0') + u32(16) + u32(3) + "/ab" + "\x01", "End of in-memory input stream"},
  };
  // The short inputs show the order of the checks: a lone ff is refused before a size is read, and
  // a name length of ffffffff before the missing name is noticed. Size 0x80000000 is one above the
  // signed 32-bit maximum.
  for (const Case& c : cases) {
    rdr::MemInStream in(c.wire.data(), c.wire.size());
    try {
      plat::SharedMem::readDescriptor(in);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.message, c.message);
    }
  }
}

// Anyone may make the user's folder in /tmp first. The user's segments are still made: with their
// markers in a private folder of the user's runtime directory, or without markers when there is
// none.
TEST(SharedMemMarkers, AFolderAnotherUserPlantedInTmpDoesNotStopTheUsersSegments) {
  testsupport::AppTempDir app;
  constexpr uid_t user = testsupport::unusedUid;
  std::string planted = "/tmp/." + app.pathComp + "-" + std::to_string(user);
  std::error_code ignored;
  // Clears what an interrupted run left behind; if that fails, the mkdir below reports it.
  std::filesystem::remove_all(planted, ignored);
  ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(chown(planted.c_str(), user + 1, user + 1), 0);
  testsupport::TempDir dir;
  // The child's user has to pass through this folder to reach run.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string runtime = dir / "run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(chown(runtime.c_str(), user, user), 0);
  std::string markers = runtime + "/" + app.pathComp + "/shm";

  testsupport::ChildEnd end = testsupport::runAsUser(user, user, [&] {
    // First round: no runtime directory, so both kinds of segment have to come up without markers.
    // The block destroys them before the second round.
    unsetenv("XDG_RUNTIME_DIR");
    {
      plat::SharedMemPosix posix(4096);
      plat::SharedMemSysV sysV(4096, nullptr);
      EXPECT_NE(posix.data, nullptr);
      EXPECT_NE(sysV.data, nullptr);
    }
    // Set in the same process, so the first round's lack of a folder must not stick.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    plat::SharedMemPosix posix(4096);
    plat::SharedMemSysV sysV(4096, nullptr);
    struct stat st;
    // posix.path brings its own leading slash, unlike the numeric id below.
    EXPECT_EQ(stat((markers + "/Posix" + posix.path.get()).c_str(), &st), 0);
    EXPECT_EQ(stat((markers + "/SysV/" + std::to_string(sysV.shmid)).c_str(), &st), 0);
    EXPECT_EQ(stat((markers + "/..").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Expectations that fail in the child do not reach the parent's test result, so they travel as
    // the exit code.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link put in its place would not pass by way of
  // its target.
  EXPECT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user + 1) << "another user's folder is never taken over";
  std::filesystem::remove_all(planted, ignored);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << "99: making a segment failed";
}

} // namespace
