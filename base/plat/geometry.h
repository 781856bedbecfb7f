// The text forms of screen geometry: a size "WxH" or "W,H", and a rectangle "X1,Y1 to X2,Y2"
// or "WxH at X,Y". Numbers are whole decimal ints; blanks may precede a number, not follow it.
#pragma once

#include "base/rfb/Rect.h"

namespace plat {

// out = {width, height}; throws plat::BadNum "Failed to parse integer".
void parseSizeOrThrow(int out[2], const char* text);
// As parseSizeOrThrow; false instead of any exception, out unchanged.
bool parseSize(int out[2], const char* text);
// Two corners are taken as given (no order enforced); a size and position whose far corner
// leaves the int range fails. On failure out is unchanged.
bool parseRect(rfb::Rect* out, const char* text);

} // namespace plat
