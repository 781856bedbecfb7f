/*
 * Replaces the held descriptor on move or reset, closing the old one only if owned.
 */
#include "base/plat/unix/FdHolder.h"

#include "base/plat/unix/osutil.h"

namespace plat {

FdHolder& FdHolder::operator=(FdHolder&& other) noexcept {
  if (this != &other) {
    // Must precede the owned assignment: the old flag decides about closing.
    reset(std::exchange(other.fd, -1));
    owned = other.owned;
  }
  return *this;
}

void FdHolder::reset(int newFd) {
  if (fd >= 0 && owned && fd != newFd)
    os::closeFd(fd);
  fd = newFd;
}

} // namespace plat
