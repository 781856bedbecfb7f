/*
 * Turns failing POSIX calls into exceptions that carry errno, and builds larger file operations
 * from those calls. Several throwing functions are a thin layer over a NoThrow twin and read errno
 * straight after it, so a twin must not disturb errno between the failing call and its return.
 * Path resolution joins, normalises and then follows links, and the trusted-path check walks the
 * result from the root down.
 */
#include "base/plat/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/pathname.h"
#include "base/plat/strutil.h"
#include "base/plat/time.h"
#include "base/plat/unix/DirEnum.h"
#include "base/rdr/Exceptions.h"

namespace plat {

namespace {

// ENOTDIR counts as missing because a path such as "/file/x", with a plain file in the middle,
// cannot name anything.
bool isMissing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// dir + "/" + name, with no "/" added when dir already ends with one.
std::string joinPath(const char* dir, const char* name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/')
    out += '/';
  return out + name;
}

// Resolves a normalised absolute path, following links by hand. Returns 0 or an errno.
int resolveLinks(std::string& path) {
  PLAT_ASSERT(path[0] == '/');
  // Each pass walks from the root and stops at the first link; the rewritten path then starts
  // over, since the inserted target may itself contain links. The last pass meets none and so
  // proves that every component exists.
  for (int links = 0;; ++links) {
    // links counts those already followed, so 20 are accepted and a 21st ends here, which also
    // breaks cycles.
    if (links == 21)
      return ELOOP;
    bool followed = false;
    size_t pos = 1;
    while (pos < path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string::npos)
        end = path.size();
      std::string prefix = path.substr(0, end);
      struct stat st;
      if (lstat(prefix.c_str(), &st) != 0)
        return errno;
      if (!S_ISLNK(st.st_mode)) {
        if (end < path.size() && !S_ISDIR(st.st_mode))
          return ENOTDIR;
        pos = end + 1;
        continue;
      }
      char target[4096];
      ssize_t n = readlink(prefix.c_str(), target, sizeof(target));
      if (n < 0)
        return errno;
      // readlink() truncates silently and adds no terminator, so a completely filled buffer is
      // treated as a target that may have been cut.
      if (n >= static_cast<ssize_t>(sizeof(target)))
        return EIO;
      // A relative target replaces the link's own component: in "/a/b/c" with b pointing to
      // "../x", pos is 3, so "/a/" + "../x" + "/c" normalises to "/x/c".
      std::string next = target[0] == '/' ? std::string(target, n)
                                          : path.substr(0, pos) + std::string(target, n);
      if (end < path.size())
        next += path.substr(end);
      path = normalisedPath(next.c_str()).str();
      followed = true;
      break;
    }
    if (!followed)
      return 0;
  }
}

} // namespace

bool fileExists(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0)
    return true;
  if (isMissing(errno))
    return false;
  throw SystemExceptionFmt("fileExists(%s)", errno, path);
}

bool fileExistsNoThrow(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool isDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t fileGetSize(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0)
    throw SystemExceptionFmt("fileGetSize(%s)", errno, path);
  return st.st_size;
}

int64_t fileGetTime(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0)
    throw SystemExceptionFmt("fileGetTime(%s)", errno, path);
  return timeFromUnixSeconds(st.st_mtime);
}

bool fileIsSameAsFd(int fd, const char* path) {
  struct stat open, named;
  if (fstat(fd, &open) != 0)
    throw SystemException("fileIsSameAsFd/fstat", errno);
  if (stat(path, &named) != 0) {
    if (isMissing(errno))
      return false;
    throw SystemExceptionFmt("fileIsSameAsFd/stat(%s)", errno, path);
  }
  // Inode numbers repeat across file systems, so the device must match too. Another file renamed
  // over path since the open gives false.
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

String getCwd() {
  for (size_t size = 1024;; size *= 2) {
    std::unique_ptr<char[]> buf(new char[size]);
    if (getcwd(buf.get(), size))
      return String(buf.get());
    if (errno != ERANGE)
      throw SystemException("getcwd", errno);
  }
}

String realPath(const char* path) {
  std::string full;
  if (path[0] != '/') {
    try {
      full = joinPath(getCwd().get(), path);
    } catch (SystemException& e) {
      throw SystemExceptionFmt("realpath(%s)", e.errorCode, path);
    }
  } else {
    full = path;
  }
  // Normalising before any link is read means that ".." removes the preceding name even where that
  // name is a link: "/link/../x" becomes "/x".
  std::string resolved = normalisedPath(full.c_str()).str();
  if (int err = resolveLinks(resolved))
    throw SystemExceptionFmt("realpath(%s)", err, path);
  return String(resolved.c_str());
}

void fileRemove(const char* path) {
  if (!fileRemoveNoThrow(path))
    throw SystemExceptionFmt("fileRemove(%s)", errno, path);
}

bool fileRemoveNoThrow(const char* path) {
  return remove(path) == 0;
}

void fileRename(const char* from, const char* to) {
  if (!fileRenameNoThrow(from, to))
    throw SystemExceptionFmt("fileRename(%s,%s)", errno, from, to);
}

bool fileRenameNoThrow(const char* from, const char* to) {
  return rename(from, to) == 0;
}

void rmDir(const char* path, bool recursive) {
  if (!rmDirNoThrow(path, recursive))
    throw SystemExceptionFmt("rmDir(%s)", errno, path);
}

bool rmDirNoThrow(const char* path, bool recursive) {
  // Failures while emptying are passed over, because anything left behind makes the final rmdir()
  // fail; its result and errno speak for the whole tree.
  if (recursive) {
    try {
      os::DirEnum entries(path);
      while (entries.next()) {
        struct stat st;
        // With lstat() a link to a directory is not taken for a directory, so the link is removed
        // below and its target stays untouched.
        if (lstat(entries.fullPath(), &st) != 0)
          continue;
        if (S_ISDIR(st.st_mode))
          rmDirNoThrow(entries.fullPath(), true);
        else
          remove(entries.fullPath());
      }
    } catch (Exception&) {
    }
  }
  return rmdir(path) == 0;
}

void chDir(const char* path) {
  if (!chDirNoThrow(path))
    throw SystemExceptionFmt("chDir(%s)", errno, path);
}

bool chDirNoThrow(const char* path) {
  return chdir(path) == 0;
}

bool mkDir(const char* path, bool makePrivate, bool fixExisting) {
  if (mkdir(path, makePrivate ? 0700 : 0777) == 0)
    return true;
  // Saved because isDirectory() makes a system call that can overwrite errno.
  int mkdirErr = errno;
  if (!isDirectory(path))
    throw SystemExceptionFmt("mkDir(%s)", mkdirErr, path);
  if (makePrivate && fixExisting) {
    // Take over only a real directory of our own: a planted link or another user's directory
    // must not become "our private directory".
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      throw SystemExceptionFmt("mkDir(%s)", errno, path);
    struct stat st;
    // From here on the checks and the mode change go through fd, so they concern one and the same
    // directory even if path is renamed meanwhile.
    if (fstat(fd, &st) != 0) {
      int err = errno;
      close(fd);
      throw SystemException("fileMakePrivate/fstat", err);
    }
    if (st.st_uid != geteuid()) {
      close(fd);
      throw SystemExceptionFmt("mkDir(%s): owned by uid %u", EPERM, path,
                               static_cast<unsigned>(st.st_uid));
    }
    // The mask keeps the owner, set-id and sticky bits: 0755 becomes 0700.
    if ((st.st_mode & 077) && fchmod(fd, st.st_mode & 07700) != 0) {
      int err = errno;
      close(fd);
      throw SystemException("fileMakePrivate/fchmod", err);
    }
    close(fd);
  }
  return false;
}

bool mkDirRecursive(const char* path, bool makePrivate, bool fixExisting) {
  try {
    return mkDir(path, makePrivate, fixExisting);
  } catch (SystemException& e) {
    if (e.errorCode != ENOENT || !isNotRootPath(path))
      throw;
  }
  // Directories that already exist above path keep their mode, as fixExisting is off for them. The
  // recursion ends at the first ancestor that mkDir() can create or finds in place.
  mkDirRecursive(dirName(path).get(), makePrivate, false);
  return mkDir(path, makePrivate, fixExisting);
}

bool mkDirMatchParent(const char* path, bool makePrivate) {
  // Created with 0700 and opened up only after owner and group are set, so the parent's group bits
  // do not apply to the wrong group in between.
  if (!mkDir(path, true, false))
    return false;
  struct stat parent;
  if (stat(dirName(path).get(), &parent) != 0)
    throw SystemException("mkDirMatchParent/stat", errno);
  if (chown(path, parent.st_uid, parent.st_gid) != 0)
    throw SystemException("mkDirMatchParent/chown", errno);
  if (chmod(path, parent.st_mode & (makePrivate ? 07700 : 07755)) != 0)
    throw SystemException("mkDirMatchParent/chmod", errno);
  return true;
}

void fileMakePrivate(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0)
    throw SystemExceptionFmt("fileMakePrivate/stat(%s)", errno, path);
  // chown() is called only when the owner differs, so a file already owned by the effective uid
  // needs no privilege for it. A gid of -1 leaves the group as it is.
  if (st.st_uid != geteuid() && chown(path, geteuid(), static_cast<gid_t>(-1)) != 0)
    throw SystemExceptionFmt("fileMakePrivate/chown(%s)", errno, path);
  if ((st.st_mode & 077) && chmod(path, st.st_mode & 07700) != 0)
    throw SystemExceptionFmt("fileMakePrivate/chmod(%s)", errno, path);
}

void fileMakePrivate(FILE* f, const char* path) {
  fileMakePrivate(f ? fileno(f) : -1, path);
}

void fileMakePrivate(int fd, const char* path) {
  if (fd == -1) {
    fileMakePrivate(path);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0)
    throw SystemException("fileMakePrivate/fstat", errno);
  if (st.st_uid != geteuid() && fchown(fd, geteuid(), static_cast<gid_t>(-1)) != 0)
    throw SystemException("fileMakePrivate/fchown", errno);
  if ((st.st_mode & 077) && fchmod(fd, st.st_mode & 07700) != 0)
    throw SystemException("fileMakePrivate/fchmod", errno);
}

void fileMakeSticky(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0)
    throw SystemExceptionFmt("fileMakeSticky/stat(%s)", errno, path);
  if (!(st.st_mode & 01000) && chmod(path, (st.st_mode & 07777) | 01000) != 0)
    throw SystemExceptionFmt("fileMakeSticky/chmod(%s)", errno, path);
}

bool fileCopyPerms(const char* path, int fd) {
  struct stat st;
  if (stat(path, &st) != 0) {
    if (isMissing(errno))
      return false;
    throw SystemExceptionFmt("fileCopyPerms/stat(%s)", errno, path);
  }
  if (fchmod(fd, st.st_mode & 07777) != 0)
    throw SystemException("fileCopyPerms/fchmod", errno);
  return true;
}

bool fileCopyPerms(const char* path, FILE* f) {
  return fileCopyPerms(path, fileno(f));
}

void fileSetTime(const char* path, int64_t mtime, int64_t atime) {
  timeval times[2] = {timeToTimeval(atime != 0 ? atime : mtime), timeToTimeval(mtime)};
  checkSysCall(utimes(path, times), "fileSetTime(%s)", path);
}

int fileOpenFd(const char* path, int flags, mode_t mode) {
  int fd = fileOpenFdNoThrow(path, flags, mode);
  if (fd < 0)
    throw SystemExceptionFmt("fileOpenFd(%s)", errno, path);
  return fd;
}

int fileOpenFdNoThrow(const char* path, int flags, mode_t mode) {
  // Setting O_CLOEXEC in open() itself leaves no gap in which another thread's fork and exec could
  // inherit the descriptor.
  return open(path, flags | O_CLOEXEC, mode);
}

FILE* fileOpen(const char* path, int flags, const char* fopenMode, mode_t mode) {
  int fd = fileOpenFdNoThrow(path, flags, mode);
  if (fd < 0)
    return nullptr;
  // On success the stream owns fd and fclose() closes it. fopenMode has to agree with the access
  // mode in flags.
  FILE* f = fdopen(fd, fopenMode);
  if (!f) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

int fileRead(FILE* f, void* buf, int len) {
  size_t n = fread(buf, 1, len, f);
  // A short read counts as success; the end or error behind it surfaces on a later call that gets
  // no bytes. len has to be above zero, since an empty read lands in the exceptions below.
  if (n > 0)
    return static_cast<int>(n);
  if (feof(f))
    throw rdr::EndOfStream("End of file");
  throw StdlibException("reading from file failed");
}

void fileTruncate(FILE* f, off_t len) {
  int result;
  do {
    result = ftruncate(fileno(f), len);
  } while (result != 0 && errno == EINTR);
  if (result != 0)
    throw SystemException("fileTruncate()", errno);
}

off_t fileTell(FILE* f) {
  off_t pos = fileTellNoThrow(f);
  if (pos < 0)
    throw SystemException("fileTell", errno);
  return pos;
}

off_t fileTellNoThrow(FILE* f) {
  return ftello(f);
}

void fileSeek(FILE* f, off_t offset, int whence) {
  if (!fileSeekNoThrow(f, offset, whence))
    throw SystemException("fileSeek", errno);
}

bool fileSeekNoThrow(FILE* f, off_t offset, int whence) {
  return fseeko(f, offset, whence) == 0;
}

off_t fileGetLength(FILE* f) {
  off_t pos = fileTell(f);
  // Seeking also writes out buffered data, so bytes not yet flushed count towards the length. The
  // stream has to be seekable.
  fileSeek(f, 0, SEEK_END);
  off_t length = fileTell(f);
  fileSeek(f, pos, SEEK_SET);
  return length;
}

namespace {
int lockWholeFile(FILE* f, int cmd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Length 0 reaches to the end of the file however far it grows, so later appends are covered.
  lock.l_len = 0;
  return fcntl(fileno(f), cmd, &lock);
}
} // namespace

bool fileLock(FILE* f, bool wait) {
  int result;
  // These locks belong to the process: they do not keep out its own threads, and closing any of
  // its descriptors for the same file releases them.
  do {
    result = lockWholeFile(f, wait ? F_SETLKW : F_SETLK, F_WRLCK);
  } while (result != 0 && wait && errno == EINTR);
  if (result == 0)
    return true;
  if (errno == EAGAIN || errno == EACCES)
    return false;
  throw SystemException("fileLock", errno);
}

void fileUnlock(FILE* f) {
  if (lockWholeFile(f, F_SETLK, F_UNLCK) != 0)
    throw SystemException("fileUnlock", errno);
}

String findFileInDirs(const std::vector<String>& dirs, const char* name) {
  for (const String& dir : dirs) {
    std::string path = joinPath(dir.str(), name);
    if (fileExistsNoThrow(path.c_str()))
      return String(path.c_str());
  }
  return String();
}

namespace {

using DirId = std::pair<dev_t, ino_t>;

String findInTree(const char* dir, const char* name, std::set<DirId>& visited) {
  try {
    // A directory that cannot be listed ends only its own search; the level above goes on with its
    // next entry.
    os::DirEnum entries(dir);
    while (const char* entryName = entries.next()) {
      struct stat st;
      if (stat(entries.fullPath(), &st) != 0)
        continue;
      // insert() reports whether the directory is new, so one reached again through a link is not
      // entered, though its name is still compared below.
      if (S_ISDIR(st.st_mode) && visited.insert({st.st_dev, st.st_ino}).second) {
        String hit = findInTree(entries.fullPath(), name, visited);
        if (!hit.isNull())
          return hit;
      }
      if (strcmp(entryName, name) == 0)
        return String(entries.fullPath());
    }
  } catch (Exception&) {
  }
  return String();
}

} // namespace

String findFileInTree(const char* dir, const char* name) {
  std::set<DirId> visited;
  struct stat st;
  if (stat(dir, &st) == 0)
    visited.insert({st.st_dev, st.st_ino});
  return findInTree(dir, name, visited);
}

String uniqueFileName(const char* dir, const char* name, const char* sep, const char* suffix,
                      int maxNumber) {
  String clean = sanitisedName(name, '-');
  const char* text = clean.str();
  // The split is at the last dot: "a.tar.gz" gives "a.tar" and ".gz", and ".profile" gives an
  // empty base.
  const char* dot = strrchr(text, '.');
  std::string base = dot ? std::string(text, dot - text) : std::string(text);
  std::string ext = dot ? std::string(dot) : std::string();
  // Zero stands for the name without a number. With sep "(" and suffix ")", "photo.png" is
  // followed by "photo(1).png" and "photo(2).png".
  for (int n = 0; n <= maxNumber; ++n) {
    std::string candidate = std::string(dir) + "/" + base;
    if (n > 0)
      candidate += std::string(sep) + std::to_string(n) + suffix;
    candidate += ext;
    if (!fileExists(candidate.c_str()))
      return String(candidate.c_str());
  }
  throw Exception("Too many files with same name");
}

String secureRealPath(const char* path, const char* expectedTarget) {
  PLAT_ASSERT(path[0] == '/');
  if (expectedTarget && !fileExists(path))
    throw Exception(formatted, "%s must be created and point to %s", path, expectedTarget);
  // The components checked are those of the resolved path, so callers should go on with the
  // returned value.
  String resolved = realPath(path);
  checkPathSecure(resolved.get(), std::set<uid_t>{0});
  return resolved;
}

void checkPathSecure(const char* path, const std::set<uid_t>& trusted) {
  PLAT_ASSERT(path[0] == '/');
  checkFileSecure("/", trusted);
  std::string p(path);
  // For "/etc/app/key" this checks "/etc" and "/etc/app"; the full path follows below, and "/"
  // needs its own call above because the search starts at index 1.
  for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1))
    checkFileSecure(p.substr(0, slash).c_str(), trusted);
  if (p.size() > 1)
    checkFileSecure(path, trusted);
}

void checkFileSecure(const char* path, const std::set<uid_t>& trusted) {
  struct stat st, lst;
  checkSysCall(stat(path, &st), "stat(%s)", path);
  checkSysCall(lstat(path, &lst), "lstat(%s)", path);
  // stat() judges the target and lstat() the link itself, whose owner could repoint it. Mode 0755
  // passes, 0775 fails on the 020 bit, and an empty trusted set refuses every path.
  if (trusted.empty() || !trusted.count(st.st_uid) || !trusted.count(lst.st_uid) ||
      (st.st_mode & 022))
    throw Exception(formatted, "%s: permissions are not restrictive enough", path);
}

} // namespace plat
