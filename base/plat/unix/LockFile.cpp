#include "base/plat/unix/LockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/String.h"
#include "base/plat/strutil.h"
#include "base/plat/unix/rootAlone.h"

namespace os {

static plat::LogSrc vlog("LockFile");

LockFile::LockFile(const char* path_, const char* contents, bool testOnly, bool makePrivate,
                   bool rootFolder) {
  init(path_, contents, testOnly, makePrivate, rootFolder);
}

LockFile::LockFile(const char* path_, bool rootFolder) {
  char pid[32] = "";
  plat::strBufAppendF(pid, "%ld\n", static_cast<long>(getpid()));
  init(path_, pid, false, false, rootFolder);
}

// A constructor that throws never reaches the destructor, so init releases what it holds itself.

void LockFile::init(const char* path_, const char* contents, bool testOnly, bool makePrivate,
                    bool rootFolder) {
  try {
    lock(path_, contents, testOnly, makePrivate, rootFolder);
  } catch (...) {
    delete[] path;
    path = nullptr;
    if (folder != -1)
      ::close(folder);
    folder = -1;
    throw;
  }
}

namespace {

// Each round after the first needs another process to have changed the name meanwhile (put a
// file in place of a stale one, or ended and removed its own); past this many the start gives up.
constexpr int maxRounds = 10;

const char* leafName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The folder of path: the text before its last '/', "/" for a file in the root folder, "." for a
// bare name. -1 with errno when it cannot be opened (rootFolder: throws).
int openFolder(const char* path, bool rootFolder) {
  const char* slash = strrchr(path, '/');
  std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash - path);
  if (rootFolder)
    return openRootAloneFolder(dir.c_str());
  return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An existing lock file is taken over only when it can be nothing but an earlier lock file of
// ours: a regular file of this user with no other name. Anything else at the path (a device, a
// FIFO, a hard link to someone's file) would be re-moded, truncated and later removed.
void checkExisting(const char* path, const struct stat& st) {
  if (S_ISLNK(st.st_mode))  // as opening it without following it reports
    throw plat::SystemExceptionFmt("open(%s)", ELOOP, path);
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
    throw plat::Exception(plat::formatted,
                          "%s is not a regular file of this user with a single link", path);
}

// Opens the lock file name of folder read-write: created anew, or the earlier one when it passes
// the check. The check on the name comes first so that nothing but a regular file is ever
// opened; the check on the descriptor catches a file swapped in between. A new file is private
// until it is locked, so that nobody else can open it, and hold a lock on it, before.
int openForLock(int folder, const char* name, const char* path) {
  for (;;) {
    int f = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f >= 0 || errno != EEXIST)
      return f;
    struct stat named;
    if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        continue;  // removed meanwhile: create it
      return -1;
    }
    checkExisting(path, named);
    f = openat(folder, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (f < 0) {
      if (errno == ENOENT)
        continue;
      return -1;
    }
    struct stat opened;
    if (fstat(f, &opened) != 0 || !sameFile(opened, named)) {
      ::close(f);
      throw plat::Exception(plat::formatted, "%s changed while it was opened", path);
    }
    try {
      checkExisting(path, opened);
    } catch (...) {
      ::close(f);
      throw;
    }
    return f;
  }
}

// Whether another process holds a write lock on any part of the file, as holders do: a read
// lock, which anyone who can read the file can take, does not count. -1 with errno when that
// cannot be told.
int writeLocked(int f) {
  struct flock query = {};
  query.l_type = F_RDLCK;  // meets write locks only
  query.l_whence = SEEK_SET;
  if (fcntl(f, F_GETLK, &query) != 0)
    return -1;
  return query.l_type != F_UNLCK;
}

// Puts a fresh file, made private and locked beside the stale one, in its place, and returns it.
// The exchange shows what it displaced: only the process that displaced the stale file itself
// has won, and removes it; one that displaced the fresh file of a faster process puts that back
// and returns -1. So does one that finds the name gone (its holder ended and removed it after
// our lock failed): the name is free for the next round.
int replaceStale(int folder, const char* name, const char* path, const struct stat& stale) {
  plat::String fresh;
  int f = -1;
  for (int n = 0; f < 0; ++n) {
    fresh = plat::formatString("%s.%ld-%d.new", name, static_cast<long>(getpid()), n);
    f = openat(folder, fresh.buf, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f < 0 && (errno != EEXIST || n == 100))
      throw plat::SystemExceptionFmt("open(%s)", errno, path);
  }
  auto discard = [&] {
    unlinkat(folder, fresh.buf, 0);
    ::close(f);
  };
  auto fail = [&](const char* operation) {
    int err = errno;
    discard();
    throw plat::SystemExceptionFmt("%s(%s)", err, operation, path);
  };
  struct stat mine, displaced;
  if (lockf(f, F_TLOCK, 0) != 0 || fstat(f, &mine) != 0)
    fail("lockf");
  if (renameat2(folder, fresh.buf, folder, name, RENAME_EXCHANGE) != 0) {
    if (errno != ENOENT)
      fail("rename");
    discard();
    return -1;
  }
  if (fstatat(folder, fresh.buf, &displaced, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(displaced, stale)) {
    unlinkat(folder, fresh.buf, 0);
    return f;
  }
  // Another process put its file in place first: that goes back, and ours away.
  renameat2(folder, fresh.buf, folder, name, RENAME_EXCHANGE);
  if (fstatat(folder, fresh.buf, &displaced, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(displaced, mine))
    unlinkat(folder, fresh.buf, 0);
  ::close(f);
  return -1;
}

// Whether name in folder is still the file open as f. Throws (closing f) when that cannot be
// told.
bool stillNamed(int folder, const char* name, int f) {
  struct stat held, named;
  if (fstat(f, &held) != 0 || fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    if (err == ENOENT)
      return false;
    ::close(f);
    throw plat::SystemException("fstat", err);
  }
  return sameFile(held, named);
}

} // namespace

void (*LockFile::beforeLock)() = nullptr;
void (*LockFile::afterLockFailed)() = nullptr;

void LockFile::lock(const char* path_, const char* contents, bool testOnly, bool makePrivate,
                    bool rootFolder) {
  mode_t mode = makePrivate ? 0600 : 0644;
  const char* name = leafName(path_);
  if (!testOnly)
    path = plat::strDup(path_);
  folder = openFolder(path_, rootFolder);
  if (folder < 0) {
    if (testOnly && errno == ENOENT)
      return;  // nobody holds a lock on a file that does not exist
    throw plat::SystemExceptionFmt("open(%s)", errno, path_);
  }
  // The lock file is ours to create: a link at its path can only be a plant, which would have a
  // pid written through it (as root, into any file).
  int f;
  if (testOnly) {
    f = openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) {
      if (errno == ENOENT)
        return;
      throw plat::SystemExceptionFmt("open(%s)", errno, path_);
    }
    int held = writeLocked(f);
    int err = errno;
    if (held == 1)
      fd = f;
    else
      ::close(f);
    if (held < 0)
      throw plat::SystemException("fcntl(F_GETLK)", err);
    return;
  }
  for (int round = 0;; ++round) {
    if (round > maxRounds)
      throw plat::Exception(plat::formatted, "%s changed while it was opened", path_);
    f = openForLock(folder, name, path_);
    if (f < 0)
      throw plat::SystemExceptionFmt("open(%s)", errno, path_);
    if (beforeLock)
      beforeLock();
    if (lockf(f, F_TLOCK, 0) == 0) {
      // A holder that ended between our open and our lock has removed the file: a lock on it
      // keeps nobody out, and the name may be another holder's by now.
      if (stillNamed(folder, name, f))
        break;
      ::close(f);
      continue;
    }
    int err = errno;
    if (err != EAGAIN && err != EACCES) {
      ::close(f);
      throw plat::SystemException("lockf", err);
    }
    if (afterLockFailed)
      afterLockFailed();
    int held = writeLocked(f);
    const char* failed = held < 0 ? "fcntl(F_GETLK)" : "fstat";
    struct stat stale;
    bool known = held == 1 || (held == 0 && fstat(f, &stale) == 0);
    err = errno;
    ::close(f);
    if (!known)
      throw plat::SystemException(failed, err);
    if (held == 1)
      return;  // another process holds it: fd stays -1
    // Only read locks: the file was left behind, and whoever reads it cannot make it ours.
    f = replaceStale(folder, name, path_, stale);  // locked before it took the name
    if (f >= 0)
      break;
  }
  // Only once the lock is ours: the mode (a new file is private until now, an earlier one may
  // have had another), then the contents.
  if (fchmod(f, mode) != 0) {
    int err = errno;
    ::close(f);
    throw plat::SystemException("fchmod", err);
  }
  int len = plat::strLen(contents);
  if (ftruncate(f, 0) != 0 || (len > 0 && write(f, contents, len) != len)) {
    vlog.error("Failed to write lockfile contents: %s", plat::SystemException("", errno).message);
  }
  fd = f;
}

LockFile::~LockFile() {
  // Removed only while its name in its folder still names our file: a file put there after ours
  // was moved away or removed belongs to someone else.
  struct stat held, named;
  if (fd != -1 && path && folder != -1 && fstat(fd, &held) == 0 &&
      fstatat(folder, leafName(path), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named))
    unlinkat(folder, leafName(path), 0);
  close();
  if (folder != -1)
    ::close(folder);
  delete[] path;
}

void LockFile::close() {
  if (fd != -1)
    ::close(fd);
  fd = -1;
}

} // namespace os
