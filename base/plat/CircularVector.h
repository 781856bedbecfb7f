// A ring buffer that grows by powers of two and keeps its storage between uses.
#pragma once

#include <cstdint>
#include <memory>

#include "base/plat/Assertion.h"
#include "base/plat/NonCopyable.h"

namespace plat {

template <typename T>
class CircularVector : NonCopyable {
public:
  int size() const { return static_cast<int>(end - begin); }
  bool empty() const { return end == begin; }
  T& operator[](int i) { return buffer[(begin + i) & mask]; }

  void push(const T& value) {
    if (end - begin == capacity)
      grow();
    buffer[end++ & mask] = value;
  }
  T popFront() { return buffer[begin++ & mask]; }
  T popBack() { return buffer[--end & mask]; }
  // Removes element i; the elements after it move one place towards the front.
  void removeAt(int i) {
    if (i == 0) {
      ++begin;
      return;
    }
    for (uint64_t p = begin + i; p + 1 < end; ++p)
      buffer[p & mask] = buffer[(p + 1) & mask];
    --end;
  }

private:
  void grow() {
    uint64_t count = end - begin;
    uint64_t newCapacity = 8;
    while (newCapacity <= count && newCapacity <= 0x3fffffffu)
      newCapacity *= 2;
    PLAT_ASSERT(0 < newCapacity && newCapacity <= 0x3fffffffu);
    std::unique_ptr<T[]> bigger(new T[newCapacity]);
    for (uint64_t i = 0; i < count; ++i)
      bigger[i] = buffer[(begin + i) & mask];
    buffer = std::move(bigger);
    capacity = newCapacity;
    mask = newCapacity - 1;
    begin = 0;
    end = count;
  }

  uint64_t capacity = 0;
  uint64_t mask = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
  std::unique_ptr<T[]> buffer;
};

} // namespace plat
