// Points, rectangles and the 16-bit boxes of regions: plain values of framebuffer coordinates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace rfb {

struct Point {
  Point() = default;
  Point(int x_, int y_) : x(x_), y(y_) {}

  Point operator+(const Point& p) const { return Point(x + p.x, y + p.y); }
  Point operator-(const Point& p) const { return Point(x - p.x, y - p.y); }
  Point operator-() const { return Point(-x, -y); }
  bool operator==(const Point& p) const { return x == p.x && y == p.y; }
  bool operator!=(const Point& p) const { return !(*this == p); }

  int x = 0;
  int y = 0;
};

struct RgnRect;

// x2 and y2 are exclusive; a rect with x1 >= x2 or y1 >= y2 is empty.
struct Rect {
  // Room for the text form of any rect, terminator included.
  static constexpr int TextSize = 52;

  Rect() = default;
  Rect(int x1_, int y1_, int x2_, int y2_) : x1(x1_), y1(y1_), x2(x2_), y2(y2_) {}
  // Widens a box.
  inline Rect(const RgnRect& box);

  int width() const { return x2 - x1; }
  int height() const { return y2 - y1; }
  bool isEmpty() const { return x1 >= x2 || y1 >= y2; }
  Point tl() const { return Point(x1, y1); }
  bool encloses(const Rect& r) const {
    return r.x1 >= x1 && r.y1 >= y1 && r.x2 <= x2 && r.y2 <= y2;
  }
  // The part inside r; an empty result is never inverted but lies on the far edge.
  Rect clippedTo(const Rect& r) const {
    Rect c(std::max(x1, r.x1), std::max(y1, r.y1), std::min(x2, r.x2), std::min(y2, r.y2));
    c.x1 = std::min(c.x1, c.x2);
    c.y1 = std::min(c.y1, c.y2);
    return c;
  }
  Rect translated(const Point& p) const { return Rect(x1 + p.x, y1 + p.y, x2 + p.x, y2 + p.y); }
  bool operator==(const Rect& r) const {
    return x1 == r.x1 && y1 == r.y1 && x2 == r.x2 && y2 == r.y2;
  }
  bool operator!=(const Rect& r) const { return !(*this == r); }

  // Writes the text form "%d,%d to %d,%d" into buf and returns it.
  const char* print(char (&buf)[TextSize]) const {
    snprintf(buf, TextSize, "%d,%d to %d,%d", x1, y1, x2, y2);
    return buf;
  }

  int x1 = 0;
  int y1 = 0;
  int x2 = 0;
  int y2 = 0;
};

// One box of a region. Its layout is that of the region algebra's boxes, whose lists are read
// through this type, hence may_alias.
struct __attribute__((may_alias)) RgnRect {
  RgnRect() = default;
  RgnRect(int16_t x1_, int16_t y1_, int16_t x2_, int16_t y2_) : x1(x1_), y1(y1_), x2(x2_), y2(y2_) {}
  // Clamps every coordinate into [-32768, 32767].
  explicit RgnRect(const Rect& r) : x1(clamp(r.x1)), y1(clamp(r.y1)), x2(clamp(r.x2)), y2(clamp(r.y2)) {}

  static int16_t clamp(long long v) {
    return static_cast<int16_t>(std::min<long long>(std::max<long long>(v, INT16_MIN), INT16_MAX));
  }
  bool isEmpty() const { return x1 >= x2 || y1 >= y2; }
  bool operator==(const RgnRect& b) const {
    return x1 == b.x1 && y1 == b.y1 && x2 == b.x2 && y2 == b.y2;
  }
  bool operator!=(const RgnRect& b) const { return !(*this == b); }

  int16_t x1 = 0;
  int16_t y1 = 0;
  int16_t x2 = 0;
  int16_t y2 = 0;
};

inline Rect::Rect(const RgnRect& box) : x1(box.x1), y1(box.y1), x2(box.x2), y2(box.y2) {}

} // namespace rfb
