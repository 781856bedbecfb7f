/*
 * Runs commits, abandoned writes and failed commits against real files, then checks content,
 * permission bits and leftovers. The fixture starts with a target that holds "old" with mode 0640,
 * and the tests look at the temporary file under its name, the target plus ".tmp". Inner blocks
 * end a transaction before the checks that depend on its destructor.
 */
#include "base/plat/TransactedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "base/plat/file.h"
#include "testsupport/TempDir.h"

using plat::FilePtr;
using plat::TransactedFile;
using testsupport::readFile;

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st));
  return st.st_mode & 07777;
}

class TransactedFileTest : public ::testing::Test {
protected:
  // Each initializer uses the member above it, so these three must stay in this order.
  testsupport::TempDir tmp;
  std::string target = tmp.write("conf", "old", 0640);
  std::string tmpPath = target + ".tmp";
};

TEST_F(TransactedFileTest, CommitReplacesTheTargetWithItsPermissions) {
  {
    TransactedFile t(target.c_str(), 0);
    fputs("new", t.file.file);
    // stdio buffers the text; without the flush the temporary file could still read as empty
    // below.
    t.file.flush();
    EXPECT_EQ("old", readFile(target));
    EXPECT_EQ("new", readFile(tmpPath));
    t.commit();
    EXPECT_EQ(nullptr, t.tmpPath.get());
    t.commit();  // nothing left to do
  }
  EXPECT_EQ("new", readFile(target));
  EXPECT_EQ(0640u, modeOf(target));
  EXPECT_FALSE(plat::fileExists(tmpPath.c_str()));

  chmod(target.c_str(), 0644);
  TransactedFile priv(target.c_str(), FilePtr::Private);
  priv.commit();
  EXPECT_EQ(0600u, modeOf(target));
}

TEST_F(TransactedFileTest, DestructionWithoutCommitLeavesTheTarget) {
  {
    TransactedFile t(target.c_str(), 0);
    fputs("partial", t.file.file);
  }
  EXPECT_EQ("old", readFile(target));
  EXPECT_FALSE(plat::fileExists(tmpPath.c_str()));
}

TEST_F(TransactedFileTest, PlantedLinkOrStaleFileIsReplaced) {
  std::string victim = tmp.write("victim", "precious", 0600);
  // Writing through this link would overwrite victim, so both files are checked after the commit.
  ASSERT_EQ(0, symlink(victim.c_str(), tmpPath.c_str()));
  {
    TransactedFile t(target.c_str(), 0);
    fputs("new", t.file.file);
    t.commit();
  }
  EXPECT_EQ("precious", readFile(victim));
  EXPECT_EQ("new", readFile(target));

  tmp.write("conf.tmp", "stale leftovers");
  {
    // Append does not bring the leftovers back: the constructor removes the old file before
    // opening a new one.
    TransactedFile t(target.c_str(), FilePtr::Append);
    fputs("fresh", t.file.file);
    t.commit();
  }
  EXPECT_EQ("fresh", readFile(target));
}

TEST_F(TransactedFileTest, FailedCommitKeepsTheTargetAndRemovesTheTemporaryFile) {
  std::string dir = tmp / "dir";
  ASSERT_TRUE(plat::mkDir(dir.c_str(), false, false));
  tmp.write("dir/inside", "");
  {
    // The temporary file is created beside the directory, so only the rename fails. tmpPath is
    // cleared after a successful rename, which leaves the destructor its name to remove.
    TransactedFile t(dir.c_str(), 0);
    try {
      t.commit();
      ADD_FAILURE();
    } catch (plat::SystemException& e) {
      EXPECT_EQ("fileRename(" + dir + ".tmp," + dir + "): Is a directory (21)",
                std::string(e.message));
    }
    EXPECT_NE(nullptr, t.tmpPath.get());
  }
  EXPECT_FALSE(plat::fileExists((dir + ".tmp").c_str()));
  EXPECT_TRUE(plat::isDirectory(dir.c_str()));

  std::string noDir = tmp / "none/conf";
  EXPECT_THROW(TransactedFile(noDir.c_str(), 0), plat::SystemException);
  TransactedFile quiet(noDir.c_str(), FilePtr::MayFail);
  EXPECT_EQ(nullptr, quiet.file.file);
  EXPECT_NO_THROW(quiet.commit());
}

} // namespace
