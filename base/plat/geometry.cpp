/*
 * Turns the text of a size or rectangle into ints by cutting a private copy at its separators and
 * parsing each piece as a whole decimal number. Results are gathered in locals and stored last, so
 * a failure leaves the caller's array alone.
 */
#include "base/plat/geometry.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/plat/numbers.h"
#include "base/plat/strutil.h"

namespace plat {

namespace {

int wholeInt(const char* text) {
  return parseIntInRange(text, 10, nullptr, INT_MIN, INT_MAX);
}

// x + w as an int; throws BadNum when it leaves the int range.
int farEdge(int x, int w) {
  // The sum is made in 64 bits, where two ints cannot overflow: 2147483646 + 2 gives 2147483648,
  // which is then rejected.
  int64_t edge = int64_t(x) + w;
  if (edge < INT_MIN || edge > INT_MAX)
    throw BadNum("Failed to parse integer");
  return static_cast<int>(edge);
}

} // namespace

void parseSizeOrThrow(int out[2], const char* text) {
  String copy(text);
  char* cursor = copy.buf;
  char* width = nextTokenAny(&cursor, "x,", nullptr, false);
  // cursor is null when no separator followed the width: then there is no height.
  int w = wholeInt(width);
  int h = wholeInt(cursor);
  out[0] = w;
  out[1] = h;
}

bool parseSize(int out[2], const char* text) {
  try {
    parseSizeOrThrow(out, text);
    return true;
  } catch (...) {
    return false;
  }
}

bool parseRectCorners(int out[4], const char* text) {
  try {
    String copy(text);
    char* cursor = copy.buf;
    char separator;
    int first = wholeInt(nextTokenAny(&cursor, "x,", &separator, false));
    // A comma after the first number means two corners; otherwise the number was a width.
    if (separator == ',') {
      int y1 = wholeInt(nextTokenStr(&cursor, " to ", false));
      int x2 = wholeInt(nextToken(&cursor, ',', false));
      int y2 = wholeInt(cursor);
      int corners[4] = {first, y1, x2, y2};
      std::copy(corners, corners + 4, out);
    } else {
      int h = wholeInt(nextTokenStr(&cursor, " at ", false));
      int x = wholeInt(nextToken(&cursor, ',', false));
      int y = wholeInt(cursor);
      // "100x50 at -10,20" becomes -10, 20, 90, 70.
      int corners[4] = {x, y, farEdge(x, first), farEdge(y, h)};
      std::copy(corners, corners + 4, out);
    }
    return true;
  } catch (const Exception&) {
    return false;
  }
}

} // namespace plat
