// The text forms of screen geometry: a size "WxH" or "W,H", and a rectangle "X1,Y1 to X2,Y2"
// or "WxH at X,Y". Numbers are whole decimal ints; blanks may precede a number, not follow it.
#pragma once

namespace plat {

// out = {width, height}; throws plat::BadNum "Failed to parse integer".
void parseSizeOrThrow(int out[2], const char* text);
// As parseSizeOrThrow; false instead of any exception, out unchanged.
bool parseSize(int out[2], const char* text);
// out = {x1, y1, x2, y2}: two corners are taken as given (no order enforced); a size and
// position whose far corner leaves the int range fails. On failure out is unchanged.
bool parseRectCorners(int out[4], const char* text);
// As parseRectCorners, into a rectangle with int fields x1, y1, x2 and y2 (rfb::Rect, which this
// layer does not see).
template <typename Rect>
bool parseRect(Rect* out, const char* text) {
  int corners[4];
  if (!parseRectCorners(corners, text))
    return false;
  out->x1 = corners[0];
  out->y1 = corners[1];
  out->x2 = corners[2];
  out->y2 = corners[3];
  return true;
}

} // namespace plat
