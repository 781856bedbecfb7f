/*
 * Runs the plat file functions against real directories, links, descriptors and locks, and
 * compares what the kernel then reports. The FileTest fixture gives a test its TempDir, at() turns
 * a name into a path below it, and modeOf, ownerOf and closeOnExec read results back with plain
 * system calls. expectSystemError checks both the errno and the full message of a failure. Several
 * tests chown to unusedUid or expect files owned by uid 0, so the program has to run as root. The
 * umask and the current directory belong to the whole process, not to one test.
 */
#include "base/plat/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempDir.h"

using testsupport::TempDir;
using testsupport::unusedUid;

namespace {

// Uses lstat, so a link yields its own mode and not its target's. The mask 07777 drops the file
// type but keeps setuid, setgid and sticky, which the 02755 and 01000 checks rely on.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

uid_t ownerOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st.st_uid;
}

bool closeOnExec(int fd) {
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Runs op, which must throw a SystemException with errno err and exactly the message text.
void expectSystemError(const std::function<void()>& op, int err, const std::string& what) {
  // For fileRemove on a missing /d/x the expected message is "fileRemove(/d/x): No such file or
  // directory (2)". An exception of another type is not caught here and fails the test through
  // GoogleTest.
  try {
    op();
    ADD_FAILURE() << "no exception, expected " << what;
  } catch (plat::SystemException& e) {
    EXPECT_EQ(err, e.errorCode) << e.message;
    EXPECT_EQ(what + ": " + strerror(err) + " (" + std::to_string(err) + ")", e.message);
  }
}

class FileTest : public ::testing::Test {
protected:
  // GoogleTest constructs a new fixture for each test, so the TempDir object is not shared between
  // tests.
  TempDir tmp;
  std::string at(const std::string& name) const { return tmp / name; }
};

TEST_F(FileTest, FailuresNameTheOperationAndItsArguments) {
  std::string missing = at("missing"), other = at("other");
  std::string file = tmp.write("file", "x");
  // The calls are wrapped in lambdas so that they throw inside expectSystemError, not while the
  // table is built. They capture by reference, so the path strings must outlive the loop below.
  struct Case {
    std::function<void()> op;
    int err;
    // The part of the message before the colon. A suffix such as "/stat" or "/fstat" names the
    // step that failed, and the fstat case carries no path because the descriptor is at fault.
    std::string what;
  } cases[] = {
      {[&] { plat::fileRename(missing.c_str(), other.c_str()); }, ENOENT,
       "fileRename(" + missing + "," + other + ")"},
      {[&] { plat::fileRemove(missing.c_str()); }, ENOENT, "fileRemove(" + missing + ")"},
      {[&] { plat::rmDir(missing.c_str(), true); }, ENOENT, "rmDir(" + missing + ")"},
      {[&] { plat::chDir(missing.c_str()); }, ENOENT, "chDir(" + missing + ")"},
      {[&] { plat::fileGetSize(missing.c_str()); }, ENOENT, "fileGetSize(" + missing + ")"},
      {[&] { plat::fileGetTime(missing.c_str()); }, ENOENT, "fileGetTime(" + missing + ")"},
      {[&] { plat::fileOpenFd(missing.c_str(), O_RDONLY, 0); }, ENOENT,
       "fileOpenFd(" + missing + ")"},
      {[&] { plat::mkDir(file.c_str(), false, false); }, EEXIST, "mkDir(" + file + ")"},
      {[&] { plat::fileMakePrivate(missing.c_str()); }, ENOENT,
       "fileMakePrivate/stat(" + missing + ")"},
      {[&] { plat::fileSetTime(missing.c_str(), 1); }, ENOENT, "fileSetTime(" + missing + ")"},
      {[&] { plat::fileIsSameAsFd(-1, file.c_str()); }, EBADF, "fileIsSameAsFd/fstat"},
  };
  for (const Case& c : cases)
    expectSystemError(c.op, c.err, c.what);
}

TEST_F(FileTest, NoThrowTwinsReturnFailureAndKeepErrno) {
  std::string missing = at("missing");
  // errno is cleared before each call, so a value left by an earlier failure cannot satisfy the
  // check that follows.
  errno = 0;
  EXPECT_FALSE(plat::fileRemoveNoThrow(missing.c_str()));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_FALSE(plat::fileRenameNoThrow(missing.c_str(), at("b").c_str()));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_FALSE(plat::rmDirNoThrow(missing.c_str(), false));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_FALSE(plat::chDirNoThrow(missing.c_str()));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(-1, plat::fileOpenFdNoThrow(missing.c_str(), O_RDONLY, 0));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(nullptr, plat::fileOpen(missing.c_str(), O_RDONLY, "r", 0));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(plat::fileExistsNoThrow(missing.c_str()));
  EXPECT_FALSE(plat::fileExists(missing.c_str()));
  // "plain" is a regular file, so a name below it fails with ENOTDIR instead of ENOENT; that too
  // has to count as "does not exist" and not throw.
  EXPECT_FALSE(plat::fileExists((tmp.write("plain", "") + "/x").c_str()));  // ENOTDIR
  EXPECT_FALSE(plat::isDirectory(missing.c_str()));
  EXPECT_TRUE(plat::isDirectory(tmp.path().c_str()));

  // A bad fopen mode fails in fdopen: the descriptor must not leak.
  std::string file = tmp.write("f", "");
  // dup returns the lowest free descriptor number, so closing it at once tells which number the
  // next open will take.
  int probe = dup(0);
  close(probe);
  EXPECT_EQ(nullptr, plat::fileOpen(file.c_str(), O_RDONLY, "q", 0));
  // If probe was 5 and fileOpen had left its descriptor open, this dup would give 6.
  int next = dup(0);
  EXPECT_EQ(probe, next);
  close(next);
}

TEST_F(FileTest, DescriptorsAreCloseOnExec) {
  std::string file = tmp.write("f", "abc");
  int fd = plat::fileOpenFd(file.c_str(), O_RDONLY, 0);
  EXPECT_TRUE(closeOnExec(fd));
  close(fd);
  FILE* f = plat::fileOpen(file.c_str(), O_RDONLY, "r", 0);
  ASSERT_NE(nullptr, f);
  // The stream is checked through its underlying descriptor; fclose then closes both.
  EXPECT_TRUE(closeOnExec(fileno(f)));
  fclose(f);
}

// For a/link/../b the kernel would enter elsewhere first and then look for b beside it, where
// there is none. Removing "link/.." from the text first leaves a/b, which exists.
TEST_F(FileTest, RealPathResolvesLinksAfterLexicalDotDot) {
  ASSERT_TRUE(plat::mkDirRecursive(at("a/b").c_str(), false, false));
  ASSERT_TRUE(plat::mkDir(at("elsewhere").c_str(), false, false));
  ASSERT_EQ(0, symlink(at("elsewhere").c_str(), at("a/link").c_str()));
  // A relative link target counts from the directory that holds the link, so a/rel leads to a/b.
  ASSERT_EQ(0, symlink("b", at("a/rel").c_str()));
  tmp.write("a/b/f", "");
  // The temporary directory may itself be reached through a link, so expected paths are built on
  // its resolved form.
  std::string base = plat::realPath(tmp.path().c_str()).str();

  EXPECT_STREQ("/", plat::realPath("/").get());
  // ".." at the root stays at the root, and repeated slashes and "." disappear.
  EXPECT_STREQ("/", plat::realPath("//..//.").get());
  // ".." is applied to the text before the link is followed.
  EXPECT_EQ(base + "/a/b", plat::realPath(at("a/link/../b").c_str()).str());
  EXPECT_EQ(base + "/elsewhere", plat::realPath(at("a/link").c_str()).str());
  EXPECT_EQ(base + "/a/b/f", plat::realPath(at("a/rel/f").c_str()).str());
  expectSystemError([&] { plat::realPath(at("a/nope").c_str()); }, ENOENT,
                    "realpath(" + at("a/nope") + ")");
  // a/b/f is a regular file, so looking up g below it gives ENOTDIR and not ENOENT.
  expectSystemError([&] { plat::realPath(at("a/b/f/g").c_str()); }, ENOTDIR,
                    "realpath(" + at("a/b/f/g") + ")");

  // A relative argument is resolved against the current directory and quoted as given.
  plat::String cwd = plat::getCwd();
  plat::chDir(at("a").c_str());
  EXPECT_EQ(base + "/a/b/f", plat::realPath("rel/f").str());
  expectSystemError([] { plat::realPath("rel/none"); }, ENOENT, "realpath(rel/none)");
  // The current directory is shared by the whole process, so it is put back for the tests that run
  // later.
  plat::chDir(cwd.get());
}

TEST_F(FileTest, RealPathFollowsTwentyLinksAndNoMore) {
  tmp.write("target", "");
  std::string prev = at("target");
  // Each link points at the one before: l1 at target, l2 at l1, and so on. Resolving l20 therefore
  // follows exactly 20 links, and l21 needs one more than the limit.
  for (int i = 1; i <= 21; ++i) {
    std::string link = at("l" + std::to_string(i));
    ASSERT_EQ(0, symlink(prev.c_str(), link.c_str()));
    prev = link;
  }
  std::string base = plat::realPath(tmp.path().c_str()).str();
  EXPECT_EQ(base + "/target", plat::realPath(at("l20").c_str()).str());
  expectSystemError([&] { plat::realPath(at("l21").c_str()); }, ELOOP,
                    "realpath(" + at("l21") + ")");
  // A link to itself has no end, and it must be reported as ELOOP like a chain that is too long.
  ASSERT_EQ(0, symlink("self", at("self").c_str()));
  expectSystemError([&] { plat::realPath(at("self").c_str()); }, ELOOP,
                    "realpath(" + at("self") + ")");
}

TEST_F(FileTest, MkDirCreatesOrAcceptsADirectory) {
  std::string d = at("d");
  // The expected 0755 is 0777 without the 022 bits; setting the umask here keeps the result
  // independent of the shell that started the test.
  umask(022);
  // The result tells whether the directory was created. The later calls on d return false even
  // when they change its mode, because it already exists.
  EXPECT_TRUE(plat::mkDir(d.c_str(), false, false));
  EXPECT_EQ(0755u, modeOf(d));
  EXPECT_FALSE(plat::mkDir(d.c_str(), true, false));
  EXPECT_EQ(0755u, modeOf(d));  // not fixed without fixExisting
  EXPECT_FALSE(plat::mkDir(d.c_str(), true, true));
  EXPECT_EQ(0700u, modeOf(d));
  EXPECT_TRUE(plat::mkDir(at("p").c_str(), true, false));
  EXPECT_EQ(0700u, modeOf(at("p")));
}

TEST_F(FileTest, MkDirPrivateRefusesLinksAndForeignDirectories) {
  std::string victim = at("victim");
  ASSERT_TRUE(plat::mkDir(victim.c_str(), false, false));
  // The mode is set explicitly so that the 0755 checks below do not depend on the umask.
  chmod(victim.c_str(), 0755);
  std::string link = at("link");
  ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
  // open(O_DIRECTORY | O_NOFOLLOW) reports a link as "not a directory".
  expectSystemError([&] { plat::mkDir(link.c_str(), true, true); }, ENOTDIR,
                    "mkDir(" + link + ")");
  // The refused call must not have reached through the link and changed the directory behind it.
  EXPECT_EQ(0755u, modeOf(victim));
  // Without fixing, a link to a directory is accepted as it stands.
  EXPECT_FALSE(plat::mkDir(link.c_str(), true, false));

  ASSERT_EQ(0, chown(victim.c_str(), unusedUid, unusedUid));
  // Root would be permitted to change this directory, so the refusal must come from comparing its
  // owner with the caller. Owner and mode are then checked to be untouched.
  EXPECT_THROW(plat::mkDir(victim.c_str(), true, true), plat::SystemException);
  EXPECT_EQ(unusedUid, ownerOf(victim));
  EXPECT_EQ(0755u, modeOf(victim));

  // The same directory made by its own user is fixed.
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
  // The child needs search permission on the temporary directory to reach victim, hence the chmod
  // above. mkDir returns false for a directory that already exists, so success shows as exit code
  // 0.
  testsupport::ChildEnd end = testsupport::runAsUser(unusedUid, unusedUid, [&] {
    return plat::mkDir(victim.c_str(), true, true) ? 1 : 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_EQ(0700u, modeOf(victim));
}

TEST_F(FileTest, MkDirRecursiveMakesMissingParents) {
  ASSERT_TRUE(plat::mkDir(at("a").c_str(), false, false));
  ASSERT_EQ(0, chmod(at("a").c_str(), 0755));
  // Only a/b and a/b/c are created here and become 0700. The existing parent keeps its 0755,
  // although fixing is requested: that request applies to the last directory, not to its parents.
  EXPECT_TRUE(plat::mkDirRecursive(at("a/b/c").c_str(), true, true));
  EXPECT_EQ(0700u, modeOf(at("a/b")));
  EXPECT_EQ(0700u, modeOf(at("a/b/c")));
  EXPECT_EQ(0755u, modeOf(at("a")));
  EXPECT_FALSE(plat::mkDirRecursive(at("a/b/c").c_str(), true, true));
  std::string file = tmp.write("file", "");
  // A regular file in the place of a parent directory cannot be passed, so nothing can be created
  // below it.
  EXPECT_THROW(plat::mkDirRecursive((file + "/x/y").c_str(), false, false), plat::SystemException);
}

TEST_F(FileTest, MkDirMatchParentCopiesOwnerAndMode) {
  std::string parent = at("parent");
  ASSERT_TRUE(plat::mkDir(parent.c_str(), false, false));
  // The group differs from the user by one, so a mix-up of the two ids would show in the checks
  // below.
  ASSERT_EQ(0, chown(parent.c_str(), unusedUid, unusedUid + 1));
  ASSERT_EQ(0, chmod(parent.c_str(), 02775));
  std::string child = parent + "/child";
  EXPECT_TRUE(plat::mkDirMatchParent(child.c_str(), false));
  struct stat st;
  ASSERT_EQ(0, stat(child.c_str(), &st));
  EXPECT_EQ(unusedUid, st.st_uid);
  EXPECT_EQ(unusedUid + 1, st.st_gid);
  // The setgid bit is kept and write permission for group and other is dropped: 02775 without 022
  // is 02755. The private form drops all group and other bits, giving 02700.
  EXPECT_EQ(02755u, st.st_mode & 07777);
  EXPECT_TRUE(plat::mkDirMatchParent((parent + "/private").c_str(), true));
  EXPECT_EQ(02700u, modeOf(parent + "/private"));

  // An unusual mode is set first, so the check shows that an existing directory is left alone and
  // not matched to its parent again.
  ASSERT_EQ(0, chmod(child.c_str(), 0711));
  EXPECT_FALSE(plat::mkDirMatchParent(child.c_str(), false));
  EXPECT_EQ(0711u, modeOf(child));
}

TEST_F(FileTest, MakePrivateTakesOwnershipAndClearsGroupAndOther) {
  std::string byPath = tmp.write("p", "", 0666), byFd = tmp.write("d", "", 0644);
  // With a foreign owner, fileMakePrivate has to take the file over as well as narrow its mode.
  ASSERT_EQ(0, chown(byPath.c_str(), unusedUid, unusedUid));
  plat::fileMakePrivate(byPath.c_str());
  EXPECT_EQ(geteuid(), ownerOf(byPath));
  EXPECT_EQ(0600u, modeOf(byPath));

  FILE* f = fopen(byFd.c_str(), "r");
  // Given a stream, the function works on the open file; the text passed as its path names no
  // file.
  plat::fileMakePrivate(f, "unused when a stream is given");
  fclose(f);
  EXPECT_EQ(0600u, modeOf(byFd));

  // Group read is restored first, so the next call has something to clear. Its descriptor of -1
  // means that the file is found by its path.
  chmod(byFd.c_str(), 0640);
  plat::fileMakePrivate(-1, byFd.c_str());
  EXPECT_EQ(0600u, modeOf(byFd));

  plat::fileMakeSticky(tmp.path().c_str());
  // Only the sticky bit is compared, so the directory's other mode bits do not matter here.
  EXPECT_EQ(01000u, modeOf(tmp.path()) & 01000);
}

TEST_F(FileTest, CopyPermsFromAnExistingPathOnly) {
  std::string from = tmp.write("from", "", 0640), to = tmp.write("to", "", 0600);
  // A read-only descriptor is enough, because changing a mode depends on owning the file and not
  // on write access.
  int fd = open(to.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(plat::fileCopyPerms(from.c_str(), fd));
  EXPECT_EQ(0640u, modeOf(to));
  // A missing source is reported by false, not by an exception, and the target keeps the mode it
  // got from the earlier copy.
  EXPECT_FALSE(plat::fileCopyPerms(at("missing").c_str(), fd));
  EXPECT_EQ(0640u, modeOf(to));
  close(fd);
}

TEST_F(FileTest, RmDirRecursiveNeverFollowsLinks) {
  std::string keep = tmp.write("keep", "");
  ASSERT_TRUE(plat::mkDirRecursive(at("outside/sub").c_str(), false, false));
  ASSERT_TRUE(plat::mkDirRecursive(at("tree/a/b").c_str(), false, false));
  tmp.write("tree/a/b/f", "");
  tmp.write("tree/g", "");
  // One link leads to a directory and one to a file outside the tree. Removal has to delete the
  // links themselves and leave both targets in place.
  ASSERT_EQ(0, symlink(at("outside").c_str(), at("tree/a/dirlink").c_str()));
  ASSERT_EQ(0, symlink(keep.c_str(), at("tree/filelink").c_str()));
  plat::rmDir(at("tree").c_str(), true);
  EXPECT_FALSE(plat::fileExists(at("tree").c_str()));
  EXPECT_TRUE(plat::isDirectory(at("outside/sub").c_str()));
  EXPECT_TRUE(plat::fileExists(keep.c_str()));
}

TEST_F(FileTest, TimeAndSize) {
  std::string f = tmp.write("f", "12345");
  EXPECT_EQ(5, plat::fileGetSize(f.c_str()));
  // 2024-01-01T00:00:00Z and one and a half seconds later.
  const int64_t t = (1704067200LL + 11644473600LL) * 10000000LL;
  // Times here count ten million units a second, so 15000000 is 1.5 seconds: 1704067201 whole
  // seconds and 500000000 nanoseconds. The 11644473600 seconds in t shift Unix time to the scale
  // these functions use.
  plat::fileSetTime(f.c_str(), t + 15000000);
  struct stat st;
  ASSERT_EQ(0, stat(f.c_str(), &st));
  EXPECT_EQ(1704067201, st.st_mtim.tv_sec);
  EXPECT_EQ(500000000, st.st_mtim.tv_nsec);
  // Without a third argument the access time is set to the same value as the modification time.
  EXPECT_EQ(st.st_mtime, st.st_atime);
  // Reading gives whole seconds: t + 15000000 was stored, and t + 10000000 comes back.
  EXPECT_EQ(t + 10000000, plat::fileGetTime(f.c_str()));
  // The third argument is the access time, here one second before t.
  plat::fileSetTime(f.c_str(), t, t - 10000000);
  ASSERT_EQ(0, stat(f.c_str(), &st));
  EXPECT_EQ(1704067199, st.st_atime);
}

TEST_F(FileTest, SameAsFd) {
  std::string f = tmp.write("f", "");
  int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  // A hard link is a second name for the same inode, so it must match the descriptor just as the
  // first name does.
  ASSERT_EQ(0, link(f.c_str(), at("hard").c_str()));
  EXPECT_TRUE(plat::fileIsSameAsFd(fd, f.c_str()));
  EXPECT_TRUE(plat::fileIsSameAsFd(fd, at("hard").c_str()));
  plat::fileRename(f.c_str(), at("moved").c_str());
  // The renamed file keeps its inode, which the descriptor still refers to, so the new file under
  // the old name is a different one.
  tmp.write("f", "");
  EXPECT_FALSE(plat::fileIsSameAsFd(fd, f.c_str()));
  plat::fileRemove(f.c_str());
  // A path that no longer exists counts as "not the same" and does not throw, unlike a bad
  // descriptor.
  EXPECT_FALSE(plat::fileIsSameAsFd(fd, f.c_str()));
  close(fd);
}

TEST_F(FileTest, StreamPositionLengthAndTruncate) {
  std::string path = tmp.write("f", "0123456789");
  FILE* f = plat::fileOpen(path.c_str(), O_RDWR, "r+", 0);
  ASSERT_NE(nullptr, f);
  plat::fileSeek(f, 3, SEEK_SET);
  EXPECT_EQ(10, plat::fileGetLength(f));
  // Asking for the length must leave the stream where it was, at offset 3.
  EXPECT_EQ(3, plat::fileTell(f));
  plat::fileTruncate(f, 4);
  EXPECT_EQ(4, plat::fileGetLength(f));
  // An absolute offset below zero is invalid; the twins differ only in how they report it.
  EXPECT_FALSE(plat::fileSeekNoThrow(f, -100, SEEK_SET));
  EXPECT_THROW(plat::fileSeek(f, -100, SEEK_SET), plat::SystemException);
  fclose(f);
}

TEST_F(FileTest, LockWithoutWaitFailsWhileAnotherProcessHoldsIt) {
  std::string path = tmp.write("lock", "");
  // The child reports its lock result through ready and then blocks on release, so the parent
  // decides how long the lock is held.
  int ready[2], release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  // The lock has to be held by another process for the refusal to be tested, so a second stream in
  // this one would not do.
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = fopen(path.c_str(), "r+");
    char c = plat::fileLock(f, true) ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    // _exit skips destructors and exit handlers, so the child does not clean up the fixture that
    // the parent is still using. Its end also closes the stream that holds the lock.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried to lock, which fixes the order: the attempt without waiting
  // below comes only after the child holds the lock.
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  FILE* f = fopen(path.c_str(), "r+");
  EXPECT_FALSE(plat::fileLock(f, false));
  (void)!write(release[1], "x", 1);
  EXPECT_TRUE(plat::fileLock(f, true));  // waits for the child to exit
  plat::fileUnlock(f);
  fclose(f);
  int status;
  waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]})
    close(fd);
}

TEST_F(FileTest, UniqueFileNameTriesNumberedCandidates) {
  const std::string d = tmp.path();
  // The slash in the wanted name becomes "-", so the result stays directly inside d. The last
  // argument is the highest number tried: with 2, only (1) and (2) follow the plain name.
  EXPECT_EQ(d + "/a-b.txt", plat::uniqueFileName(d.c_str(), "a/b.txt", "(", ")", 2).str());
  tmp.write("a-b.txt", "");
  EXPECT_EQ(d + "/a-b(1).txt", plat::uniqueFileName(d.c_str(), "a/b.txt", "(", ")", 2).str());
  tmp.write("a-b(1).txt", "");
  tmp.write("a-b(2).txt", "");
  try {
    plat::uniqueFileName(d.c_str(), "a/b.txt", "(", ")", 2);
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ("Too many files with same name", e.message);
  }
  EXPECT_THROW(plat::uniqueFileName("/nonexistent", "x", "(", ")", -1), plat::Exception);

  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"log", "/log(1)"},
      {".rc", "/(1).rc"},
      {"x.tar.gz", "/x.tar(1).gz"},
  };
  // The number goes before the last dot, so x.tar.gz becomes x.tar(1).gz. Without a dot it goes at
  // the end, and for .rc it comes first.
  for (const Case& c : cases) {
    tmp.write(c.name, "");
    EXPECT_EQ(d + c.expected, plat::uniqueFileName(d.c_str(), c.name, "(", ")", 1).str()) << c.name;
  }
}

TEST_F(FileTest, FindFileInDirsAndTree) {
  ASSERT_TRUE(plat::mkDirRecursive(at("t/x/target").c_str(), false, false));
  ASSERT_TRUE(plat::mkDirRecursive(at("u").c_str(), false, false));
  tmp.write("t/x/target/target", "");
  tmp.write("u/name", "");
  // The second directory ends in a slash, yet the result must have a single slash before the name.
  std::vector<plat::String> dirs = {at("t").c_str(), (at("u") + "/").c_str()};
  EXPECT_EQ(at("u") + "/name", plat::findFileInDirs(dirs, "name").str());
  // No match gives a null String, not an exception.
  EXPECT_TRUE(plat::findFileInDirs(dirs, "none").isNull());

  // A match inside a directory comes before the directory itself.
  EXPECT_EQ(at("t") + "/x/target/target", plat::findFileInTree(at("t").c_str(), "target").str());
  EXPECT_TRUE(plat::findFileInTree(at("t").c_str(), "none").isNull());
  EXPECT_TRUE(plat::findFileInTree(at("missing").c_str(), "x").isNull());

  // Links back to ancestors do not make the search loop.
  ASSERT_EQ(0, symlink(at("t").c_str(), at("t/x/up").c_str()));
  // From t/x/target, ".." is t/x, so this link closes a loop through a relative target while "up"
  // closes one through an absolute path.
  ASSERT_EQ(0, symlink("..", at("t/x/target/parent").c_str()));
  EXPECT_TRUE(plat::findFileInTree(at("t").c_str(), "none").isNull());
}

TEST_F(FileTest, SecurePathChecks) {
  // The set lists the user ids that may own a checked file.
  const std::set<uid_t> root = {0};
  EXPECT_NO_THROW(plat::checkFileSecure("/", root));
  try {
    plat::checkFileSecure("/tmp", root);  // world-writable, sticky or not
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ("/tmp: permissions are not restrictive enough", e.message);
  }
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
  EXPECT_NO_THROW(plat::checkFileSecure(tmp.path().c_str(), root));
  // The directory that passed a moment ago fails with an empty set, since no owner is then
  // accepted.
  EXPECT_THROW(plat::checkFileSecure(tmp.path().c_str(), {}), plat::Exception);
  // checkPathSecure looks at the parent directories too, so the world-writable one above is enough
  // to fail it.
  EXPECT_THROW(plat::checkPathSecure(tmp.path().c_str(), root), plat::Exception);  // /tmp

  // A link owned by a user, pointing at a root-owned file, is not trusted.
  std::string file = tmp.write("f", "", 0644), link = at("link");
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
  EXPECT_NO_THROW(plat::checkFileSecure(link.c_str(), root));
  // lchown changes the owner of the link itself; the target still belongs to root and would pass
  // alone.
  ASSERT_EQ(0, lchown(link.c_str(), unusedUid, unusedUid));
  EXPECT_THROW(plat::checkFileSecure(link.c_str(), root), plat::Exception);
  expectSystemError([&] { plat::checkFileSecure(at("none").c_str(), root); }, ENOENT,
                    "stat(" + at("none") + ")");

  plat::String resolved = plat::secureRealPath("/usr/bin/../lib", nullptr);
  // The expected value is resolved as well, because /usr/lib may itself be a link on some systems.
  EXPECT_STREQ(plat::realPath("/usr/lib").get(), resolved.get());
  try {
    // The second argument appears in the message as the place the missing path should point to, in
    // place of the errno text.
    plat::secureRealPath(at("none").c_str(), "/x");
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_EQ(at("none") + " must be created and point to /x", e.message);
  }
}

} // namespace
