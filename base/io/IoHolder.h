// Owns a connection until it is handed on: a connection is never deleted, so the holder ends one
// that it still owns with shutdown, using the flags it was given.
#pragma once

#include <utility>

#include "base/io/Io.h"

namespace io {

class IoHolder {
public:
  explicit IoHolder(Io* io = nullptr, bool flush = false, bool tellHandler = false)
      : io(io), flush(flush), tellHandler(tellHandler) {}
  IoHolder(IoHolder&& other) noexcept
      : io(std::exchange(other.io, nullptr)), flush(other.flush), tellHandler(other.tellHandler) {}
  IoHolder& operator=(IoHolder&& other) noexcept {
    if (this != &other) {
      reset();
      io = std::exchange(other.io, nullptr);
      flush = other.flush;
      tellHandler = other.tellHandler;
    }
    return *this;
  }
  ~IoHolder() { reset(); }
  IoHolder(const IoHolder&) = delete;
  IoHolder& operator=(const IoHolder&) = delete;

  // Hands the connection on; the holder is empty afterwards.
  Io* release() { return std::exchange(io, nullptr); }
  // Ends a connection still held.
  void reset() {
    if (Io* held = release())
      held->shutdown(flush, tellHandler);
  }

  Io* get() const { return io; }
  Io* operator->() const { return io; }
  explicit operator bool() const { return io != nullptr; }

private:
  Io* io;
  bool flush;
  bool tellHandler;
};

} // namespace io
