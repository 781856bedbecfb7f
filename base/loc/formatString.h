// Placeholder formatting for translated texts: "%S", "%D" and "%X" with optional argument
// selector ("%2$S"), precision ("%.3S") and sign flag ("%+D"), each checked against its argument.
#pragma once

#include "base/plat/DString.h"

namespace loc {

// One argument of a placeholder text; the caller links them in argument order and owns them.
struct FormatArg {
  enum Kind { Signed = 0, Unsigned = 1, Str = 2 };

  explicit FormatArg(int value, FormatArg* next_ = nullptr)
      : kind(Signed), intValue(value), next(next_) {}
  explicit FormatArg(unsigned value, FormatArg* next_ = nullptr)
      : kind(Unsigned), uintValue(value), next(next_) {}
  explicit FormatArg(const char* value, FormatArg* next_ = nullptr)
      : kind(Str), str(value), next(next_) {}

  int kind;
  int intValue = 0;
  unsigned uintValue = 0;
  const char* str = nullptr;
  FormatArg* next;
};

// Replaces out's text with text, its placeholders filled from the list starting at first (null:
// no arguments). "%%" gives "%". A placeholder that does not fit its argument is written with
// its '%' doubled and the text after it copied plainly; the faulty input is then logged as an
// error on "Localize". Never throws for a bad text, and never hands the text to printf.
plat::DString& formatString(plat::DString& out, const char* text, const FormatArg* first);

} // namespace loc
