/*
 * Thin layers over system calls, with two pieces of process-wide state: the program's path, filled
 * in on first use, and a flag that remembers when F_DUPFD_CLOEXEC turned out not to work. Failing
 * descriptor calls throw SystemException, except in trySetInheritable and closeFd, while the uname
 * readers return the text of the failure. For a name that does not start with '/', findProgram
 * tries the program's own directory first and leaves judging the candidate to findExecutable.
 */
#include "base/plat/unix/osutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/plat/AppInfo.h"
#include "base/plat/Exception.h"
#include "base/plat/file.h"
#include "base/plat/pathname.h"
#include "base/plat/strutil.h"

extern char** environ;

namespace os {

namespace {

plat::String programPath;
bool dupCloexecWorks = true;

} // namespace

plat::String getHostName() {
  char name[257];
  if (gethostname(name, sizeof(name)) != 0)
    return plat::String("");
  // gethostname need not terminate a name that it had to cut.
  name[sizeof(name) - 1] = '\0';
  if (char* dot = strchr(name, '.'))
    *dot = '\0';
  return plat::String(name);
}

int setEnv(const char* name, const char* value) {
  return setenv(name, value, 1);
}

int unsetEnv(const char* name) {
  return unsetenv(name);
}

char** clearEnv() {
  if (environ)
    environ[0] = nullptr;
  return environ;
}

// Works in the environment's own memory: only the first character is overwritten, so getenv gives
// "" and not null. The name pointer is kept, so its string must outlive the object. The character
// comes back only through restore().
EnvHider::EnvHider(const char* name_) : name(name_), value(getenv(name_)) {
  if (value) {
    saved = value[0];
    value[0] = '\0';
  }
}

void EnvHider::restore() {
  // If the variable was replaced or removed meanwhile, getenv gives another pointer and the new
  // state stands.
  if (value && getenv(name) == value)
    value[0] = saved;
}

void getStackTrace(std::vector<plat::String>& lines) {
  void* frames[62];
  int count = backtrace(frames, 62);
  char** symbols = backtrace_symbols(frames, count);
  // Frame 0 is this function, so numbering starts at 1 and at most 61 lines are added.
  for (int i = 1; i < count; ++i) {
    char line[512] = "";
    if (symbols)
      plat::strBufAppendF(line, "%2d %s", i, symbols[i]);
    else
      plat::strBufAppendF(line, "%2d %p", i, frames[i]);
    lines.emplace_back(line);
  }
  free(symbols);
}

plat::String getOsName() {
  struct utsname u;
  if (uname(&u) != 0)
    return plat::String(plat::SystemException("uname", errno).message);
  // "6.1.0-18-amd64" becomes "6.1.0".
  if (char* dash = strchr(u.release, '-'))
    *dash = '\0';
  char text[sizeof(u.release) + 8] = "";
  plat::strBufAppendF(text, "Linux %s", u.release);
  return plat::String(text);
}

// On the three known architectures the answer is what the code was built for, so an i386 build on
// a 64-bit kernel says i386. The machine field of uname serves for the rest.
void getOsArch(char (&out)[32]) {
  out[0] = '\0';
  struct utsname u;
  if (uname(&u) != 0) {
    plat::strBufAppend(out, sizeof(out), plat::SystemException("uname", errno).message);
    return;
  }
#if defined(__x86_64__)
  plat::strBufAppend(out, sizeof(out), "amd64");
#elif defined(__aarch64__)
  plat::strBufAppend(out, sizeof(out), "arm64");
#elif defined(__i386__)
  plat::strBufAppend(out, sizeof(out), "i386");
#else
  plat::strBufAppend(out, sizeof(out), u.machine);
#endif
}

const char* getTmpRoot() {
  return "/tmp";
}

plat::DString getUserTempDir(const char* id) {
  char uid[16] = "";
  if (!id)
    plat::strBufAppendF(uid, "%u", static_cast<unsigned>(geteuid()));
  plat::DString dir("%s/.%s-%s", getTmpRoot(), AppInfo::getPathComp(), id ? id : uid);
  // Only the form with the uid is created; with an id the caller gets just the path.
  if (!id)
    plat::mkDir(dir.str(), true, true);
  return dir;
}

bool trySetInheritable(int fd, bool inheritable, bool closeOnError) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0)
    return false;
  flags = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  if (fcntl(fd, F_SETFD, flags) < 0) {
    // close may change errno, which setInheritable still needs for its exception. When F_GETFD
    // failed above, fd is not closed.
    if (closeOnError) {
      int err = errno;
      close(fd);
      errno = err;
    }
    return false;
  }
  return true;
}

void setInheritable(int fd, bool inheritable, bool closeOnError) {
  if (!trySetInheritable(fd, inheritable, closeOnError))
    throw plat::SystemException("setInheritable", errno);
}

bool getInheritable(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0)
    throw plat::SystemException("getInheritable", errno);
  return (flags & FD_CLOEXEC) == 0;
}

void setBlocking(int fd, bool blocking) {
  // Status flags belong to the open file, so descriptors that share it through dup or fork change
  // too, and O_APPEND is dropped.
  if (fcntl(fd, F_SETFL, blocking ? 0 : O_NONBLOCK) < 0)
    throw plat::SystemException("setBlocking", errno);
}

namespace {

int dupWithCloexec(int fd) {
  int copy = dup(fd);
  if (copy < 0)
    throw plat::SystemException("dup", errno);
  setInheritable(copy, false, true);
  return copy;
}

} // namespace

int dupNonInheritable(int fd) {
  if (dupCloexecWorks) {
    // Copy and flag are one step here. Between dup and fcntl, another thread could fork and exec
    // while the copy is still inheritable.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0)
      return copy;
    int err = errno;
    // EBADF may mean a bad descriptor or a command that does not work here. If a plain dup
    // succeeds, fd is good, so later calls skip the command.
    if (err == EBADF) {
      copy = dup(fd);
      if (copy >= 0) {
        setInheritable(copy, false, true);
        dupCloexecWorks = false;
        return copy;
      }
      err = errno;
    }
    // EINVAL is how a kernel rejects a command it does not know, so only then does the two-step
    // copy take over.
    if (err != EINVAL)
      throw plat::SystemException("fcntl(F_DUPFD_CLOEXEC)", err);
    dupCloexecWorks = false;
  }
  return dupWithCloexec(fd);
}

void closeFd(int fd) {
  close(fd);
}

const char* getProgramPath() {
  if (programPath.isNull())
    programPath = plat::realPath("/proc/self/exe");
  return programPath.get();
}

plat::String getProgramDir() {
  return plat::dirName(getProgramPath());
}

plat::String getProgramPathCompDir() {
  plat::String dir = getProgramDir();
  plat::DString path;
  path.append(dir.str());
  if (!plat::strEndsWith(dir.str(), "/"))
    path.append("/");
  path.append(AppInfo::getPathComp());
  return plat::String::adopt(path.release());
}

namespace {

bool isExecutableFile(const char* path) {
  struct stat st;
  // Directories carry execute bits too, hence S_ISREG. access judges by the real user ID, not the
  // effective one.
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

} // namespace

plat::String findExecutable(const char* path, bool searchPath) {
  if (!path)
    return plat::String();
  if (strchr(path, '/'))
    return isExecutableFile(path) ? plat::realPath(path) : plat::String();
  if (!searchPath)
    return plat::String();
  plat::String dirs(getenv("PATH"));
  if (dirs.isNull())
    return plat::String();
  char* cursor = dirs.buf;
  while (cursor) {
    char* dir = plat::nextToken(&cursor, ':', false);
    // Nothing here expands '~'. The throw comes only when the search gets this far: a hit in an
    // earlier directory returns first.
    if (dir[0] == '~')
      throw plat::Exception("PATH contains invalid '~' character");
    plat::DString candidate("%s/%s", dir, path);
    struct stat st;
    if (stat(candidate.str(), &st) != 0)
      continue;
    // The first entry that exists decides: with "/etc:/usr/bin", passwd stops at /etc/passwd and
    // gives null.
    if (!isExecutableFile(candidate.str()))
      return plat::String();
    return plat::realPath(candidate.str());
  }
  return plat::String();
}

plat::String findProgram(const char* name, bool mustExist, bool searchPath) {
  plat::String found;
  if (!name) {
    found = getProgramPath();
  } else if (name[0] == '/') {
    found = findExecutable(name, searchPath);
  } else {
    plat::String dir = getProgramDir();
    plat::DString beside;
    beside.append(dir.str());
    if (!plat::strEndsWith(dir.str(), "/"))
      beside.append("/");
    beside.append(name);
    // The joined path contains '/', so PATH plays no part yet. An unusable file beside the program
    // does not end the search, as it would inside PATH.
    found = findExecutable(beside.str(), false);
    if (found.isNull())
      found = findExecutable(name, searchPath);
  }
  if (found.isNull() && mustExist) {
    plat::SystemException e("", ENOENT);
    // strBufAppendF adds to what is there, so the text made by the constructor is emptied first.
    // The error code stays ENOENT.
    e.message[0] = '\0';
    plat::strBufAppendF(e.message, "%s does not exist or is not executable", name);
    throw e;
  }
  return found;
}

} // namespace os
