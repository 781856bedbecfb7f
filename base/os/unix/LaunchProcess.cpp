#include "base/os/unix/LaunchProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/os/unix/SocketUtil.h"
#include "base/os/unix/osutil.h"
#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/file.h"

namespace os {

void reportExecError(int* errorFd, int error, const char* text) {
  unsigned char record[4 + 1 + 255];
  size_t len = strnlen(text, 255);
  record[0] = static_cast<unsigned char>(static_cast<unsigned>(error) >> 24);
  record[1] = static_cast<unsigned char>(static_cast<unsigned>(error) >> 16);
  record[2] = static_cast<unsigned char>(static_cast<unsigned>(error) >> 8);
  record[3] = static_cast<unsigned char>(error);
  record[4] = static_cast<unsigned char>(len);
  memcpy(record + 5, text, len);
  // Nothing is left to do about a failed write: the parent then sees the pipe close.
  [[maybe_unused]] ssize_t written = write(*errorFd, record, 5 + len);
  _exit(1);
}

bool forkDetached(int* errorFd) {
  pid_t middle = fork();
  if (middle < 0)
    throw plat::SystemException("fork", errno);
  if (middle > 0) {
    pid_t waited;
    do {
      waited = waitpid(middle, nullptr, 0);
    } while (waited < 0 && errno == EINTR);
    PLAT_ASSERT(waited > 0);
    return false;
  }
  setsid();
  pid_t grandchild = fork();
  if (grandchild < 0) {
    int error = errno;
    if (errorFd)
      reportExecError(errorFd, error, "fork");
    fprintf(stderr, "fork error %s\n", plat::SystemException("fork", error).message);
    _exit(1);
  }
  if (grandchild > 0)
    _exit(0);
  return true;
}

void ensureStdFds() {
  int null = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat info;
    if (fstat(fd, &info) == 0 || errno != EBADF)
      continue;
    if (null < 0)
      null = plat::fileOpenFd("/dev/null", O_RDWR, 0);
    if (null != fd)
      dup2NonInheritable(null, fd);
    setInheritable(fd, true, false);
  }
  if (null > 2)
    close(null);
}

} // namespace os
