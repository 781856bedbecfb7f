#include "base/plat/unix/rootAlone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "base/plat/Exception.h"
#include "testsupport/Acl.h"
#include "testsupport/TempDir.h"

namespace {

constexpr uid_t user = 65534;

// "" when what path names (a link itself, not followed) passes, else the exception's text.
std::string refusal(const std::string& path, bool folder) {
  int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  try {
    os::requireRootAlone(fd, path.c_str(), folder);
    close(fd);
    return "";
  } catch (const plat::Exception& e) {
    close(fd);
    return e.message;
  }
}

// Any write access of another account refuses: group or other bits, whichever the group (root's
// own included), and an ACL entry that lets someone write.
TEST(RootAlone, OnlyRootMayWrite) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool acl;
    bool passes;
  } cases[] = {
      {"file", false, 0644, 0, 0, false, true},
      {"readonly", false, 0444, 0, user, false, true},
      {"groupwrite", false, 0664, 0, 0, false, false},
      {"otherwrite", false, 0646, 0, 0, false, false},
      {"users", false, 0644, user, 0, false, false},
      {"acl", false, 0644, 0, 0, true, false},
      {"folder", true, 0755, 0, 0, false, true},
      {"groupfolder", true, 0775, 0, 0, false, false},
      {"sticky", true, 01777, 0, 0, false, false},
      {"aclfolder", true, 0755, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    if (c.folder)
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    else
      dir.write(c.name, "x");
    ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.acl && !testsupport::grantWriteAcl(path.c_str(), user)) {
      ASSERT_EQ(errno, ENOTSUP) << strerror(errno);
      std::cout << "skipping " << c.name << ": no ACLs on the file system of " << dir.path()
                << "\n";
      continue;
    }
    // A refused file must be replaced: whoever opened it while it was writable keeps writing
    // through that descriptor after a change of mode.
    std::string expected = c.passes   ? ""
                           : c.folder ? path + " is not a folder of root that only root can write"
                                      : path + " is not a file of root that only root can write "
                                               "(replace it with a new file: changing its mode "
                                               "does not shut out who opened it)";
    EXPECT_EQ(refusal(path, c.folder), expected) << c.name;
    // The kind counts too.
    EXPECT_NE(refusal(path, !c.folder), "") << c.name;
  }
  std::string link = dir / "link";
  ASSERT_EQ(symlink((dir / "file").c_str(), link.c_str()), 0);
  EXPECT_NE(refusal(link, false), "") << "a link is not followed";
  EXPECT_THROW(os::requireRootAlone(-1, "closed", false), plat::SystemException);
}

// The walk to a folder: every folder on it root's alone, sticky folders of root allowed on the
// way only, links followed only when they are root's.
TEST(RootAlone, OpensAFolderOnlyThroughFoldersOfRoot) {
  testsupport::TempDir dir;  // root's alone, under /tmp (sticky, root's)
  auto folder = [&](const std::string& name, mode_t mode, uid_t uid, gid_t gid) {
    std::string path = dir / name;
    mkdir(path.c_str(), 0700);
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
  };
  auto link = [&](const std::string& name, const std::string& target, uid_t uid) {
    std::string path = dir / name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(lchown(path.c_str(), uid, uid), 0);
  };
  folder("root", 0755, 0, 0);
  folder("root/sub", 0755, 0, 0);
  folder("user", 0755, user, user);
  folder("user/sub", 0755, 0, 0);
  folder("group", 0775, 0, user);
  folder("sticky", 01777, 0, 0);
  folder("sticky/sub", 0755, 0, 0);
  link("rootlink", "root", 0);
  link("root/abs", dir / "root/sub", 0);
  link("user/link", "../root", 0);
  link("sticky/userlink", "../root", user);
  link("sticky/rootlink", "../root", 0);
  link("root/loop", "loop", 0);

  std::string notRoots = " is not a folder of root that only root can write";
  struct Case {
    std::string path;
    std::string opens;    // the folder it opens, when it does
    std::string refusal;  // else the start of the error
  } cases[] = {
      {dir / "root/sub", dir / "root/sub", ""},
      {dir / "rootlink/sub", dir / "root/sub", ""},
      {dir / "root/abs", dir / "root/sub", ""},
      {dir / "root/../root/./sub/", dir / "root/sub", ""},
      {dir / "sticky/sub", dir / "sticky/sub", ""},
      {dir / "sticky/rootlink", dir / "root", ""},
      {dir / "user/sub", "", dir / "user" + notRoots},
      {dir / "user/link", "", dir / "user" + notRoots},
      {dir / "group", "", dir / "group" + notRoots},
      {dir / "sticky", "", dir / "sticky" + notRoots},
      {dir / "sticky/sub/..", "", dir / "sticky" + notRoots},
      {dir / "sticky/userlink", "", dir / "sticky/userlink is a link that does not belong to root"},
      {dir / "root/loop", "", "open(" + dir / "root/loop): Too many levels"},
      {dir / "root/missing", "", "open(" + dir / "root/missing): No such file"},
  };
  for (const Case& c : cases) {
    try {
      int fd = os::openRootAloneFolder(c.path.c_str());
      struct stat opened, expected;
      ASSERT_EQ(fstat(fd, &opened), 0);
      close(fd);
      ASSERT_FALSE(c.opens.empty()) << c.path << " was opened";
      ASSERT_EQ(stat(c.opens.c_str(), &expected), 0);
      EXPECT_EQ(opened.st_ino, expected.st_ino) << c.path;
    } catch (const plat::Exception& e) {
      EXPECT_EQ(std::string(e.message).rfind(c.refusal, 0), 0u)
          << c.path << ": " << e.message;
      EXPECT_TRUE(c.opens.empty()) << c.path << ": " << e.message;
    }
  }
}

// Both rules follow links of root only, wherever they are (the last component included) and
// however they nest; only the rule for folders differs. What the walk reaches is never opened.
TEST(RootAlone, AWalkFollowsOnlyLinksOfRootUnderEitherRule) {
  testsupport::TempDir dir;
  auto make = [&](const std::string& name, uid_t uid, mode_t mode) {
    std::string path = dir / name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << name;
    EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
  };
  auto link = [&](const std::string& name, const std::string& target, uid_t uid) {
    std::string path = dir / name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << name;
    EXPECT_EQ(lchown(path.c_str(), uid, uid), 0);
  };
  // A Debian-like tree: var/run -> ../run, home -> var/home, a core installed as a link.
  for (const char* name : {"run", "var", "var/home", "opt", "opt/bin", "opt/lib"})
    make(name, 0, 0755);
  make("run/user", 0, 0755);
  // A sticky folder of root, such as /tmp: a file of root in it may have been moved in by anyone.
  make("tmp", 0, 01777);
  make("tmp/sub", 0, 0755);
  dir.write("tmp/file", "x");
  dir.write("tmp/sub/file", "x");
  link("opt/bin/tmpfile", "../../tmp/file", 0);
  make("run/user/u", user, 0700);
  make("var/home/u", user, 0755);
  make("var/home/u/sub", user, 0755);
  link("var/run", "../run", 0);
  link("home", "var/home", 0);
  dir.write("run/user/u/auth", "x");
  dir.write("var/home/u/sub/auth", "x");
  dir.write("opt/lib/core", "x");
  link("opt/bin/core", "../lib/core", 0);
  // Links of the user: at the end, in the middle, and inside the target of a link of root.
  link("var/home/u/auth", "sub/auth", user);
  link("var/home/u/s", "sub", user);
  link("opt/bin/users", "../lib/core", user);
  link("opt/lib/mine", (dir / "var/home/u/s").c_str(), 0);
  ASSERT_EQ(mkfifo((dir / "opt/lib/fifo").c_str(), 0600), 0);

  std::string userLink = " is a link that does not belong to root";
  std::string notRoots = " is not a folder of root that only root can write";
  auto any = os::WalkFolders::any;
  auto rootAlone = os::WalkFolders::rootAlone;
  struct Case {
    std::string path;
    os::WalkFolders folders;
    std::string reaches;  // the physical path it opens, when it does
    std::string refusal;  // else the start of the error
  } cases[] = {
      {dir / "var/run/user/u/auth", any, dir / "run/user/u/auth", ""},
      {dir / "home/u/sub/auth", any, dir / "var/home/u/sub/auth", ""},
      {dir / "home/u/sub/", any, dir / "var/home/u/sub", ""},
      {dir / "opt/bin/core", rootAlone, dir / "opt/lib/core", ""},
      {dir / "opt/lib/fifo", rootAlone, dir / "opt/lib/fifo", ""},
      {dir / "tmp/sub/file", rootAlone, dir / "tmp/sub/file", ""},
      {dir / "tmp/file", any, dir / "tmp/file", ""},
      {dir / "home/u/auth", any, "", dir / "var/home/u/auth" + userLink},
      {dir / "home/u/s/auth", any, "", dir / "var/home/u/s" + userLink},
      {dir / "opt/bin/users", any, "", dir / "opt/bin/users" + userLink},
      {dir / "opt/lib/mine/auth", any, "", dir / "var/home/u/s" + userLink},
      {dir / "var/run/user/u/auth", rootAlone, "", dir / "run/user/u" + notRoots},
      {dir / "home/u/sub/auth", rootAlone, "", dir / "var/home/u" + notRoots},
      {dir / "tmp/file", rootAlone, "", dir / "tmp" + notRoots},
      {dir / "opt/bin/tmpfile", rootAlone, "", dir / "tmp" + notRoots},
      {dir / "opt/lib/core/", any, "", "open(" + dir / "opt/lib/core): Not a directory"},
  };
  for (const Case& c : cases) {
    try {
      std::string reached;
      int fd = os::openByWalk(c.path.c_str(), c.folders, &reached);
      struct stat opened, expected;
      ASSERT_EQ(fstat(fd, &opened), 0);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
      EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
      close(fd);
      ASSERT_FALSE(c.reaches.empty()) << c.path << " was opened";
      EXPECT_EQ(reached, c.reaches);
      ASSERT_EQ(lstat(c.reaches.c_str(), &expected), 0);
      EXPECT_EQ(opened.st_ino, expected.st_ino) << c.path;
    } catch (const plat::Exception& e) {
      EXPECT_EQ(std::string(e.message).rfind(c.refusal, 0), 0u) << c.path << ": " << e.message;
      EXPECT_TRUE(c.reaches.empty()) << c.path << ": " << e.message;
    }
  }
}

} // namespace
