// Stream positions and byte counts: 32-bit ints that wrap round on a long-lived connection
// instead of overflowing, since only their differences are ever used.
#pragma once

#include <cstddef>

namespace rdr {

inline int posAdd(int pos, std::ptrdiff_t n) {
  return static_cast<int>(static_cast<unsigned>(pos) + static_cast<unsigned>(n));
}

inline int posDiff(int a, int b) {
  return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b));
}

} // namespace rdr
