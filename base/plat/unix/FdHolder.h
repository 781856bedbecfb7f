// A descriptor with an owned flag: an owned descriptor is closed on reset and on destruction.
#pragma once

#include <utility>

namespace plat {

class FdHolder {
public:
  explicit FdHolder(int fd = -1, bool owned = true) : fd(fd), owned(owned) {}
  ~FdHolder() { reset(-1); }
  FdHolder(FdHolder&& other) noexcept : fd(std::exchange(other.fd, -1)), owned(other.owned) {}
  FdHolder& operator=(FdHolder&& other) noexcept;
  FdHolder(const FdHolder&) = delete;
  FdHolder& operator=(const FdHolder&) = delete;

  // Closes the held descriptor when it is owned (the close result is ignored), then holds
  // newFd; the owned flag is kept.
  void reset(int newFd);

  int fd;
  bool owned;
};

} // namespace plat
