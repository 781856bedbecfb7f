// Stand-ins for the descriptor-flag helpers of the OS helpers unit (close-on-exec and blocking
// mode), used by the I/O layer until that unit exists; they behave as the real ones will.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/plat/Exception.h"

namespace os {
namespace fdFlags {

// Clears (inheritable) or sets FD_CLOEXEC. False when F_GETFD or F_SETFD fails; a failed
// F_SETFD closes fd when closeOnError is set, keeping errno.
inline bool trySetInheritable(int fd, bool inheritable, bool closeOnError) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0)
    return false;
  flags = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  if (fcntl(fd, F_SETFD, flags) < 0) {
    if (closeOnError) {
      int err = errno;
      close(fd);
      errno = err;
    }
    return false;
  }
  return true;
}

// Replaces the file status flags with O_NONBLOCK alone, or with none.
inline void setBlocking(int fd, bool blocking) {
  if (fcntl(fd, F_SETFL, blocking ? 0 : O_NONBLOCK) < 0)
    throw plat::SystemException("setBlocking", errno);
}

} // namespace fdFlags
} // namespace os
