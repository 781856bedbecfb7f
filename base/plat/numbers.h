// Strict text-to-number conversion: errno is never changed, and any rest, range or sign error
// fails (false with *out = 0, or plat::BadNum).
#pragma once

#include <cstdint>

#include "base/plat/Exception.h"

namespace plat {

// A text that is not an acceptable number. No type label.
class BadNum : public Exception {
public:
  explicit BadNum(const char* text) : Exception(text) {}
};

// Cursor forms: the number starts at *cursor (leading white space and a sign allowed; base 0
// takes 0x and 0 prefixes, base 16 a 0x prefix) and *cursor is left where the conversion
// stopped; what follows is the caller's business. A null cursor or no digits fail.
// Unsigned kinds refuse a '-' sign instead of negating.
bool parseInt(int* out, char** cursor, int base);
int parseInt(char** cursor, int base);
bool parseUInt(unsigned* out, char** cursor, int base);
unsigned parseUInt(char** cursor, int base);
bool parseS64(int64_t* out, char** cursor, int base);
int64_t parseS64(char** cursor, int base);
bool parseU64(uint64_t* out, char** cursor, int base);
uint64_t parseU64(char** cursor, int base);

// Whole-text forms: nothing, not even a blank, may follow the number. The in-range forms
// throw errorText, or "Failed to parse integer" when it is null.
int parseIntInRange(const char* text, int base, const char* errorText, int min, int max);
unsigned parseUIntInRange(const char* text, int base, const char* errorText, unsigned min,
                          unsigned max);
int64_t parseS64(const char* text, int base);
uint64_t parseU64(const char* text, int base);

} // namespace plat
