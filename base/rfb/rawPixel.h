// Raw pixel values in memory by width: 1, 2 and 4 bytes in the machine's own order, 3 bytes
// least significant first; and the byte swaps of big-endian formats.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace rfb {

template <int Bytes>
inline uint32_t readRawPixel(const uint8_t* p) {
  if constexpr (Bytes == 1) {
    return p[0];
  } else if constexpr (Bytes == 2) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  } else if constexpr (Bytes == 3) {
    return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  } else {
    static_assert(Bytes == 4, "pixels are 1 to 4 bytes wide");
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
}

template <int Bytes>
inline void writeRawPixel(uint8_t* p, uint32_t v) {
  if constexpr (Bytes == 1) {
    p[0] = static_cast<uint8_t>(v);
  } else if constexpr (Bytes == 2) {
    uint16_t w = static_cast<uint16_t>(v);
    memcpy(p, &w, 2);
  } else if constexpr (Bytes == 3) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
  } else {
    static_assert(Bytes == 4, "pixels are 1 to 4 bytes wide");
    memcpy(p, &v, 4);
  }
}

// The two swaps of big-endian formats: the low two bytes of a 16-bit pixel, all four of a
// 32-bit one.
inline uint32_t swapPixel16(uint32_t v) {
  return (v & 0xff) << 8 | (v >> 8 & 0xff);
}
inline uint32_t swapPixel32(uint32_t v) {
  return __builtin_bswap32(v);
}

// Whether a format's pixels must be swapped to be read as numbers on this machine.
inline bool pixelsNeedSwap(int bpp, bool bigEndian) {
  constexpr bool hostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  return (bpp == 16 || bpp == 32) && bigEndian != hostBigEndian;
}

inline uint32_t swapPixel(uint32_t v, int bpp) {
  return bpp == 16 ? swapPixel16(v) : bpp == 32 ? swapPixel32(v) : v;
}

// Calls f with std::integral_constant<int, bytes per pixel> for bpp 8, 16, 24 or 32; other
// widths call nothing.
template <class F>
inline void withPixelBytes(int bpp, F&& f) {
  switch (bpp) {
  case 8:
    f(std::integral_constant<int, 1>());
    break;
  case 16:
    f(std::integral_constant<int, 2>());
    break;
  case 24:
    f(std::integral_constant<int, 3>());
    break;
  case 32:
    f(std::integral_constant<int, 4>());
    break;
  default:
    break;
  }
}

} // namespace rfb
