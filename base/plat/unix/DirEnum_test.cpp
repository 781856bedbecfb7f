/*
 * Runs the enumeration over temporary directories and compares full paths as sets, because readdir
 * promises no order.
 */
#include "base/plat/unix/DirEnum.h"

#include <fcntl.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "testsupport/TempDir.h"

namespace {

std::set<std::string> listAll(const std::string& dir) {
  std::set<std::string> seen;
  os::DirEnum entries(dir.c_str());
  // Before the first next() and after the last one there is no current entry, so both accessors
  // must give null.
  EXPECT_EQ(nullptr, entries.name());
  EXPECT_EQ(nullptr, entries.fullPath());
  while (const char* name = entries.next()) {
    EXPECT_STREQ(name, entries.name());
    seen.insert(entries.fullPath());
  }
  EXPECT_EQ(nullptr, entries.name());
  EXPECT_EQ(nullptr, entries.fullPath());
  return seen;
}

TEST(DirEnum, GivesEveryEntryWithItsFullPathWithOrWithoutTrailingSlash) {
  testsupport::TempDir tmp;
  tmp.write("a", "");
  tmp.write(".hidden", "");
  mkdir((tmp / "sub").c_str(), 0755);
  const std::set<std::string> expected = {tmp / "a", tmp / ".hidden", tmp / "sub"};
  EXPECT_EQ(expected, listAll(tmp.path()));
  // A trailing slash must not be doubled, or the paths would differ from the expected ones.
  EXPECT_EQ(expected, listAll(tmp.path() + "/"));
}

TEST(DirEnum, EmptyAndMissingDirectories) {
  testsupport::TempDir tmp;
  EXPECT_TRUE(listAll(tmp.path()).empty());
  // opendir reports ENOENT for an empty path as well, so both cases share one expected error.
  for (const std::string& dir : {tmp / "missing", std::string()}) {
    try {
      os::DirEnum entries(dir.c_str());
      ADD_FAILURE() << dir;
    } catch (plat::SystemException& e) {
      EXPECT_EQ(ENOENT, e.errorCode);
      EXPECT_EQ("opendir(" + dir + "): No such file or directory (2)", std::string(e.message));
    }
  }
}

} // namespace
