#include "base/plat/unix/LockFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempDir.h"

namespace {

bool heldByAnother(const std::string& path) {
  return os::LockFile(path.c_str(), nullptr, true, false).fd != -1;
}

// Reads through the lock's own descriptor: opening and closing the file anew would drop the
// process's lock on it.
std::string contentsOf(const os::LockFile& lock) {
  char buf[64];
  ssize_t n = pread(lock.fd, buf, sizeof(buf), 0);
  return std::string(buf, n > 0 ? n : 0);
}

// What a folder holds, so that a test sees that no temporary file was left beside the lock file.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  return names;
}

TEST(LockFile, PidFileIsExclusiveBetweenProcesses) {
  testsupport::TempDir dir;
  std::string pidFile = dir / "daemon.pid";
  os::LockFile mine(pidFile.c_str());
  ASSERT_NE(mine.fd, -1);
  EXPECT_EQ(contentsOf(mine), std::to_string(getpid()) + "\n");

  testsupport::ChildEnd end = testsupport::runInChild([&] {
    if (!heldByAnother(pidFile))
      return 1;
    os::LockFile second(pidFile.c_str());
    return second.fd == -1 ? 0 : 2;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(contentsOf(mine), std::to_string(getpid()) + "\n");
}

TEST(LockFile, StaleFileIsTakenOverAndRemovedAtTheEnd) {
  testsupport::TempDir dir;
  std::string pidFile = dir.write("daemon.pid", "999999\nleftover text\n");
  EXPECT_FALSE(heldByAnother(pidFile));
  {
    os::LockFile lock(pidFile.c_str());
    ASSERT_NE(lock.fd, -1);
    EXPECT_EQ(testsupport::readFile(pidFile), std::to_string(getpid()) + "\n");
  }
  EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
  EXPECT_FALSE(heldByAnother(dir / "missing"));
}

// Removed at the end only while its path still names it: neither a file put there after the lock
// file was moved away nor the moved lock file is touched.
TEST(LockFile, RemovedOnlyWhileThePathNamesIt) {
  testsupport::TempDir dir;
  std::string marker = dir / "marker";
  std::string moved = dir / "moved";
  {
    os::LockFile lock(marker.c_str(), "", false, true);
    ASSERT_EQ(rename(marker.c_str(), moved.c_str()), 0);
    dir.write("marker", "someone else's");
  }
  EXPECT_EQ(testsupport::readFile(marker), "someone else's");
  EXPECT_EQ(access(moved.c_str(), F_OK), 0);
}

// Whatever other than an earlier lock file of ours sits at the path is refused and left exactly
// as it was: a device node, a FIFO, a second name of another file, another account's file.
TEST(LockFile, TakesOverOnlyARegularFileOfItsOwnWithOneLink) {
  testsupport::TempDir dir;
  std::string device = dir / "device";
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  std::string linked = dir / "linked";
  ASSERT_EQ(link(dir.write("original", "someone's data\n", 0600).c_str(), linked.c_str()), 0);
  std::string foreign = dir.write("foreign", "4242\n", 0600);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  for (const std::string& path : {device, fifo, linked, foreign}) {
    for (bool makePrivate : {false, true}) {
      struct stat before, after;
      ASSERT_EQ(lstat(path.c_str(), &before), 0);
      std::string contents = S_ISREG(before.st_mode) ? testsupport::readFile(path) : "";
      try {
        os::LockFile lock(path.c_str(), "1\n", false, makePrivate);
        ADD_FAILURE() << path << " was taken over";
      } catch (const plat::Exception& e) {
        EXPECT_NE(std::string(e.message).find(path), std::string::npos) << e.message;
      }
      ASSERT_EQ(lstat(path.c_str(), &after), 0) << path << " was removed";
      EXPECT_EQ(after.st_ino, before.st_ino) << path;
      EXPECT_EQ(after.st_mode, before.st_mode) << path;
      EXPECT_EQ(after.st_uid, before.st_uid) << path;
      EXPECT_EQ(after.st_nlink, before.st_nlink) << path;
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(testsupport::readFile(path), contents) << path;
      }
    }
  }
}

TEST(LockFile, ModeFollowsPrivacyWhateverTheUmask) {
  testsupport::TempDir dir;
  for (mode_t mask : {077, 022}) {
    mode_t old = umask(mask);
    for (bool makePrivate : {true, false}) {
      std::string path = dir / ("m" + std::to_string(mask) + (makePrivate ? "p" : "s"));
      dir.write(path.substr(dir.path().size() + 1), "", 0666);
      os::LockFile lock(path.c_str(), "x", false, makePrivate);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, makePrivate ? 0600u : 0644u);
    }
    umask(old);
  }
}

// A link at a lock file's path can only be a plant: neither a private lock nor a pid file (which
// a root daemon writes) follows it.
TEST(LockFile, RefusesALinkPlantedAtItsPath) {
  testsupport::TempDir dir;
  std::string target = dir.write("target", "keep");
  std::string link = dir / "marker";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    bool testOnly, makePrivate;
  } cases[] = {{false, true}, {true, true}, {false, false}};
  for (const Case& c : cases) {
    try {
      os::LockFile lock(link.c_str(), "1\n", c.testOnly, c.makePrivate);
      ADD_FAILURE() << "a link was followed";
    } catch (plat::SystemException& e) {
      EXPECT_EQ(e.errorCode, ELOOP);
    }
  }
  EXPECT_EQ(testsupport::readFile(target), "keep");
}

// The folder is opened once: a lock file is removed from the folder it was made in, whatever
// became of the folder's name meanwhile.
TEST(LockFile, RemovedFromItsOwnFolderAfterTheFolderWasRenamed) {
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  {
    os::LockFile lock((dir / "a/x.pid").c_str());
    ASSERT_NE(lock.fd, -1);
    ASSERT_EQ(rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    dir.write("a/x.pid", "someone else's");
  }
  EXPECT_EQ(testsupport::readFile(dir / "a/x.pid"), "someone else's");
  EXPECT_NE(access((dir / "b/x.pid").c_str(), F_OK), 0) << "the lock file was left behind";
}

// Asked for a folder of root's alone, the lock file is refused beyond a folder that another
// account can change, such as one it could make a link to another folder, and nothing there is
// touched; a link of root's in a folder of root's is fine.
TEST(LockFile, ARootFolderIsOneOnlyRootCanChange) {
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir((dir / "victim").c_str(), 0755), 0);
  std::string victim = dir.write("victim/x.pid", "keep\n");
  ASSERT_EQ(mkdir((dir / "user").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir / "user").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "user/run").c_str()), 0);
  ASSERT_EQ(lchown((dir / "user/run").c_str(), 65534, 65534), 0);
  for (const char* path : {"user/run/x.pid", "user/x.pid"}) {
    try {
      os::LockFile lock((dir / path).c_str(), true);
      ADD_FAILURE() << path << " was taken";
    } catch (const plat::Exception& e) {
      EXPECT_EQ(std::string(e.message), dir / "user" + " is not a folder of root that only root "
                                                       "can write");
    }
  }
  EXPECT_EQ(testsupport::readFile(victim), "keep\n");
  EXPECT_NE(access((dir / "user/x.pid").c_str(), F_OK), 0);

  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "run").c_str()), 0);
  {
    os::LockFile lock((dir / "run/y.pid").c_str(), true);
    EXPECT_NE(lock.fd, -1);
    EXPECT_EQ(contentsOf(lock), std::to_string(getpid()) + "\n");
    EXPECT_EQ(access((dir / "victim/y.pid").c_str(), F_OK), 0);
  }
  EXPECT_NE(access((dir / "victim/y.pid").c_str(), F_OK), 0);
}

// Anyone who can read a pid file can hold a read lock on it; only a write lock, as a holder
// takes, keeps it. A file left behind that another account holds a read lock on is replaced by a
// fresh one, still readable by others, and nothing else is left in the folder.
TEST(LockFile, AReadLockOfAnotherAccountDoesNotHoldIt) {
  testsupport::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string pidFile = dir.write("daemon.pid", "999999\n");
  struct stat before, after;
  ASSERT_EQ(stat(pidFile.c_str(), &before), 0);
  testsupport::BackgroundChild reader(testsupport::readLockAs(pidFile, 65534));
  ASSERT_EQ(reader.result, "locked");
  EXPECT_FALSE(heldByAnother(pidFile));
  {
    os::LockFile lock(pidFile.c_str());
    ASSERT_NE(lock.fd, -1);
    ASSERT_EQ(stat(pidFile.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    EXPECT_EQ(contentsOf(lock), std::to_string(getpid()) + "\n");
    testsupport::ChildEnd end = testsupport::runInChild([&] {
      os::LockFile second(pidFile.c_str());
      return heldByAnother(pidFile) && second.fd == -1 ? 0 : 1;
    });
    EXPECT_EQ(end.code, 0) << "the fresh file is not held";
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"daemon.pid"});
  }
}

// What the test does at the moment a hook of the lock file names.
std::function<void()> atTheMoment;

// Runs atTheMoment once.
void momentCame() {
  std::function<void()> now;
  now.swap(atTheMoment);
  if (now)
    now();
}

// The earlier holder ends (removing its file, as its destructor does) while we are taking the
// lock: between our opening its file and our locking it, so that the lock succeeds on a file
// without a name, or after our lock failed on its file, so that no holder is found and the name
// it held is gone. Meanwhile another process may have taken the name. The lock is ours only on
// the file the path names: a new one, or none while the newcomer holds the name.
TEST(LockFile, TheLockHeldIsOnTheFileThePathNames) {
  struct Case {
    const char* moment;
    void (**hook)();
    bool newcomer;
  } cases[] = {{"before the lock", &os::LockFile::beforeLock, false},
               {"before the lock", &os::LockFile::beforeLock, true},
               {"after the failed lock", &os::LockFile::afterLockFailed, false},
               {"after the failed lock", &os::LockFile::afterLockFailed, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.moment) + (c.newcomer ? ", with a newcomer" : ""));
    testsupport::TempDir dir;
    std::string pidFile = dir / "daemon.pid";
    // Held until the child is killed.
    auto holdLock = [&] {
      return std::string((new os::LockFile(pidFile.c_str()))->fd != -1 ? "held" : "free");
    };
    auto earlier = std::make_unique<testsupport::BackgroundChild>(holdLock);
    ASSERT_EQ(earlier->result, "held");
    std::unique_ptr<testsupport::BackgroundChild> later;
    struct Unhook {
      ~Unhook() {
        *hook = nullptr;
        atTheMoment = nullptr;
      }
      void (**hook)();
    } unhook{c.hook};
    atTheMoment = [&] {
      ASSERT_EQ(unlink(pidFile.c_str()), 0);
      earlier->kill();
      if (c.newcomer)
        later = std::make_unique<testsupport::BackgroundChild>(holdLock);
    };
    *c.hook = momentCame;
    {
      std::unique_ptr<os::LockFile> taken;
      try {
        taken = std::make_unique<os::LockFile>(pidFile.c_str());
      } catch (const plat::Exception& e) {
        FAIL() << e.message;
      }
      const os::LockFile& lock = *taken;
      ASSERT_FALSE(atTheMoment) << "the moment never came";
      if (c.newcomer) {
        EXPECT_EQ(lock.fd, -1) << "locked beside the newcomer";
        EXPECT_EQ(testsupport::readFile(pidFile), std::to_string(later->pid) + "\n");
        continue;
      }
      ASSERT_NE(lock.fd, -1);
      struct stat held, named;
      ASSERT_EQ(fstat(lock.fd, &held), 0);
      ASSERT_EQ(stat(pidFile.c_str(), &named), 0) << "the lock is on a file without a name";
      EXPECT_EQ(held.st_ino, named.st_ino);
      EXPECT_EQ(testsupport::readFile(pidFile), std::to_string(getpid()) + "\n");
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"daemon.pid"});
    }
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
  }
}

// A name removed again at every try: the start gives up rather than turn for ever, and leaves
// nothing behind.
TEST(LockFile, ANameThatKeepsGoingEndsTheTries) {
  testsupport::TempDir dir;
  static std::string pidFile;
  pidFile = dir / "daemon.pid";
  os::LockFile::beforeLock = [] { unlink(pidFile.c_str()); };
  try {
    os::LockFile lock(pidFile.c_str());
    ADD_FAILURE() << "locked, fd " << lock.fd;
  } catch (const plat::Exception& e) {
    EXPECT_EQ(std::string(e.message), pidFile + " changed while it was opened");
  }
  os::LockFile::beforeLock = nullptr;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LockFile, OpenFailureThrowsAndLeavesNothing) {
  EXPECT_THROW(os::LockFile("/nonexistent-dir/x.pid"), plat::SystemException);
}

} // namespace
