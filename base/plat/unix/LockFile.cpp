#include "base/plat/unix/LockFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/file.h"
#include "base/plat/strutil.h"

namespace os {

static plat::LogSrc vlog("LockFile");

LockFile::LockFile(const char* path_, const char* contents, bool testOnly, bool makePrivate) {
  init(path_, contents, testOnly, makePrivate);
}

LockFile::LockFile(const char* path_) {
  char pid[32] = "";
  plat::strBufAppendF(pid, "%ld\n", static_cast<long>(getpid()));
  init(path_, pid, false, false);
}

// A constructor that throws never reaches the destructor, so init releases the path itself.

void LockFile::init(const char* path_, const char* contents, bool testOnly, bool makePrivate) {
  try {
    lock(path_, contents, testOnly, makePrivate);
  } catch (...) {
    delete[] path;
    path = nullptr;
    throw;
  }
}

namespace {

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

// Opens the lock file read-write: created anew, or the earlier one when it passes the check.
// The check on the name comes first so that nothing but a regular file is ever opened; the
// check on the descriptor catches a file swapped in between.
int openForLock(const char* path, mode_t mode) {
  for (;;) {
    int f = plat::fileOpenFdNoThrow(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (f >= 0 || errno != EEXIST)
      return f;
    struct stat named;
    if (lstat(path, &named) != 0) {
      if (errno == ENOENT)
        continue;  // removed meanwhile: create it
      return -1;
    }
    checkExisting(path, named);
    f = plat::fileOpenFdNoThrow(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (f < 0) {
      if (errno == ENOENT)
        continue;
      return -1;
    }
    struct stat opened;
    if (fstat(f, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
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

} // namespace

void LockFile::lock(const char* path_, const char* contents, bool testOnly, bool makePrivate) {
  mode_t mode = makePrivate ? 0600 : 0644;
  // The lock file is ours to create: a link at its path can only be a plant, which would have a
  // pid written through it (as root, into any file).
  int noFollow = O_NOFOLLOW;
  int f;
  if (testOnly) {
    f = plat::fileOpenFdNoThrow(path_, O_RDONLY | O_CLOEXEC | noFollow, 0);
    if (f < 0) {
      if (errno == ENOENT)
        return;
      throw plat::SystemExceptionFmt("open(%s)", errno, path_);
    }
  } else {
    path = plat::strDup(path_);
    f = openForLock(path_, mode);
    if (f < 0)
      throw plat::SystemExceptionFmt("open(%s)", errno, path_);
  }
  if (lockf(f, testOnly ? F_TEST : F_TLOCK, 0) != 0) {
    int err = errno;
    if (err != EAGAIN && err != EACCES) {
      ::close(f);
      throw plat::SystemException("lockf", err);
    }
    if (testOnly)
      fd = f;
    else
      ::close(f);
    return;
  }
  if (testOnly) {
    ::close(f);
    return;
  }
  // Only once the lock is ours: the mode (the umask may have narrowed a new file, an earlier one
  // may have had another), then the contents.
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
  // Removed only while the path still names our file: a file put there after ours was moved
  // away or removed belongs to someone else.
  struct stat held, named;
  if (fd != -1 && path && fstat(fd, &held) == 0 && lstat(path, &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    unlink(path);
  close();
  delete[] path;
}

void LockFile::close() {
  if (fd != -1)
    ::close(fd);
  fd = -1;
}

} // namespace os
