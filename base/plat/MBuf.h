// plat::MBuf: an owned block of bytes or characters with a length and a wipe flag; a block whose
// wipe flag is set is zeroed before it is released or replaced, and copies keep the flag.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "base/plat/strutil.h"

namespace plat {

template <typename T>
class MBuf {
  static_assert(std::is_trivially_copyable_v<T>, "MBuf holds plain elements");

public:
  MBuf() = default;
  // Decodes hexadecimal text (byte blocks only); throws "Bad hex string".
  explicit MBuf(const char* hexText);
  MBuf(const MBuf& other) : wipe(other.wipe) { adopt(other.length, copyOf(other.data, other.length)); }
  MBuf(MBuf&& other) noexcept
      : length(std::exchange(other.length, 0)), data(std::exchange(other.data, nullptr)),
        wipe(other.wipe) {}
  MBuf& operator=(const MBuf& other);
  MBuf& operator=(MBuf&& other) noexcept;
  ~MBuf() { discard(); }

  // Releases the current block (zeroed first when wipe is set) and takes ownership of a new[]
  // block of max(len, 0) elements; wipe keeps its value.
  void adopt(int len, T* block) {
    discard();
    length = len > 0 ? len : 0;
    data = block;
  }

  // n entries, whose values are not to be relied on: a new block when n is larger, or smaller
  // than half of a block of 128 or more; otherwise the block is kept and the dropped tail is
  // wiped when wipe is set.
  void resize(int n);

  int length = 0;
  T* data = nullptr;
  bool wipe = false;

private:
  static T* copyOf(const T* src, int len) {
    if (len <= 0)
      return nullptr;
    T* block = new T[len];
    memcpy(block, src, sizeof(T) * len);
    return block;
  }
  void discard() {
    if (data && wipe)
      wipeMemory(data, sizeof(T) * length);
    delete[] data;
    data = nullptr;
    length = 0;
  }
};

// A smaller value reuses the block unless it would waste more than half of a large one.
template <typename T>
MBuf<T>& MBuf<T>::operator=(const MBuf& other) {
  if (this == &other)
    return *this;
  resize(other.length);
  if (length > 0)
    memmove(data, other.data, sizeof(T) * length);
  wipe = other.wipe;
  return *this;
}

template <typename T>
void MBuf<T>::resize(int n) {
  int len = n > 0 ? n : 0;
  if (length < len || (len < length / 2 && length >= 128)) {
    adopt(len, len > 0 ? new T[len] : nullptr);
  } else {
    if (wipe && data)
      wipeMemory(data + len, sizeof(T) * (length - len));
    length = len;
  }
}

template <typename T>
MBuf<T>& MBuf<T>::operator=(MBuf&& other) noexcept {
  if (this != &other) {
    discard();
    length = std::exchange(other.length, 0);
    data = std::exchange(other.data, nullptr);
    wipe = other.wipe;
  }
  return *this;
}

template <typename T>
MBuf<T>::MBuf(const char*) {
  static_assert(!std::is_same_v<T, T>, "only byte blocks are decoded from hex text");
}

template <>
MBuf<unsigned char>::MBuf(const char* hexText);

} // namespace plat
