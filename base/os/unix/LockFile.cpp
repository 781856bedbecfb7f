/*
 * Guards a resource with a lockf lock on a whole file and records the holder's text in it. Both
 * constructors go through init to lock, and the open descriptor carries the lock until close. When
 * locking, a set fd means that this object holds the lock; when only testing, it means that
 * another process does. path is set only when locking, so a test never deletes the file.
 */
#include "base/os/unix/LockFile.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/file.h"
#include "base/plat/pathname.h"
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

void LockFile::lock(const char* path_, const char* contents, bool testOnly, bool makePrivate) {
  mode_t mode = makePrivate ? 0600 : 0644;
  // The lock file is ours to create: a link at its path can only be a plant, which would have a
  // pid written through it (as root, into any file).
  int noFollow = O_NOFOLLOW;
  int f;
  if (testOnly) {
    f = plat::fileOpenFdNoThrow(path_, O_RDONLY | O_CLOEXEC | noFollow, 0);
    if (f < 0) {
      // No file means no holder, so fd stays -1.
      if (errno == ENOENT)
        return;
      throw plat::SystemExceptionFmt("open(%s)", errno, path_);
    }
  } else {
    path = plat::strDup(path_);
    f = plat::fileOpenFdNoThrow(path_, O_RDWR | O_CREAT | O_CLOEXEC | noFollow, mode);
    if (f < 0)
      throw plat::SystemExceptionFmt("open(%s)", errno, path_);
    // The umask can narrow the mode given to open, and an existing file keeps its old one; fchmod
    // settles both.
    if (fchmod(f, mode) != 0) {
      int err = errno;
      ::close(f);
      throw plat::SystemException("fchmod", err);
    }
  }
  // Length 0 covers the file from its start to any future end, so even an empty file can be
  // locked.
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
  int len = plat::strLen(contents);
  // Truncation waits until the lock is held, since before that the text may belong to another
  // holder. A failed write is only logged; the lock still counts.
  if (ftruncate(f, 0) != 0 || (len > 0 && write(f, contents, len) != len)) {
    vlog.error("Failed to write lockfile contents: %s", plat::SystemException("", errno).message);
  }
  fd = f;
}

LockFile::~LockFile() {
  struct stat st;
  if (fd != -1 && path && fstat(fd, &st) == 0) {
    plat::String dir = plat::dirName(path);
    if (DIR* d = opendir(dir.str())) {
      while (struct dirent* entry = readdir(d)) {
        // Matching by inode spares a different file that has since taken the path. The name is
        // removed while the lock is still held.
        if (entry->d_ino == st.st_ino) {
          plat::DString victim("%s/%s", dir.str(), entry->d_name);
          unlink(victim.str());
          break;
        }
      }
      closedir(d);
    }
  }
  close();
  delete[] path;
}

void LockFile::close() {
  if (fd != -1)
    ::close(fd);
  fd = -1;
}

} // namespace os
