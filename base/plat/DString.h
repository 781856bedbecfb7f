// plat::DString: a growable NUL-terminated text for building paths, messages and HTML fragments.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <memory>

#include "base/plat/String.h"

namespace plat {

struct TextStyle;

// The buffer grows to the smallest power of two (at least 8) that holds the text and its
// terminator and never shrinks; repairUtf8 and wordWrap leave a buffer of exactly the new text's
// size. Arguments may point into the string's own text, except the arguments of appendFormat.
class DString {
public:
  DString() = default;
  // Starts empty and appends the formatted text.
  explicit DString(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  DString(const DString& other);
  DString(DString&& other) noexcept;
  DString& operator=(const DString& other);
  DString& operator=(DString&& other) noexcept;
  ~DString() { delete[] buf; }

  const char* get() const { return buf; }
  // The text, or "" when nothing was ever stored.
  const char* str() const { return buf ? buf : ""; }
  int length() const;
  // Hands the buffer over (to String::adopt, for example); the string is empty afterwards.
  char* release();

  // Appends the bytes of s up to len or its first NUL (all of it when len is negative); a null
  // s does nothing.
  DString& append(const char* s, int len = -1);
  DString& appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Throws plat::Exception when the formatter reports an error (the text stays as it was).
  DString& appendFormatV(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
  // Grows to hold size bytes (text and terminator); 0 or less does nothing.
  void reserve(int size);
  // Appends count copies of the code point as UTF-8; above U+10FFFF throws
  // "Unicode out of range" and the text stays as it was.
  DString& appendCodePoint(unsigned codePoint, int count);
  // Appends text with every non-overlapping occurrence of find replaced (removed when
  // replacement is null). An empty or null find is a broken invariant.
  DString& appendReplacing(const char* text, const char* find, const char* replacement);
  DString& replaceAll(const char* find, const char* replacement);
  // Replaces the bytes [start, end) by the first len bytes of s; a range outside the text does
  // nothing, start == end inserts.
  DString& replace(int start, int end, const char* s, int len = -1);
  // Replaces every invalid UTF-8 sequence by U+FFFD; false when the text was valid.
  bool repairUtf8();
  // Re-flows the text in display columns: lines break between words so that a line reaches at
  // most width columns (a longer word stands alone); wrapped lines start with indent blanks.
  DString& wordWrap(int width, int indent);

  // HTML fragments. Escaped texts are repaired to valid UTF-8 and escaped for XML text.
  DString& appendEscaped(const char* text);
  // "<div style=\"text-align:...;<style>\">" with align 0 left, 1 center, 2 right, else justify;
  // the caller closes it with "</div>".
  DString& appendDivOpen(int align, const TextStyle* style);
  // A link to the escaped url showing the escaped text (the url when text is null).
  DString& appendLink(const char* text, const char* url, const char* colour);
  DString& appendLink(const char* text, const char* url, const TextStyle& style);
  // The text in a span of the style; unchanged when the style is the default one.
  DString& appendStyled(const char* text, const TextStyle& style);
  DString& appendStyledEscaped(const char* text, const TextStyle& style);
  // As above with a style of that size and colour; unchanged for no colour and size 120.
  DString& appendStyled(const char* text, const char* colour, int size);
  DString& appendStyledEscaped(const char* text, const char* colour, int size);
  DString& appendBold(const char* text, const char* colour, int size);

  // Time texts, defined with the time values (base/plat/time). tm holds the fields of t.
  // Replaces the text by "YYYY-MM-DDThh:mm:ss" and, withMillis, ".mmm" (the milliseconds of t
  // within its second); a year beyond the int range gives "<date error>" and false.
  bool setIso8601(const struct tm& tm, int64_t t, bool withMillis);
  // The UTC fields of t as above, then "Z".
  void setIso8601Utc(int64_t t, bool withMillis);
  // Appends strftime output, with years always of at least four digits; "<date error>" and false
  // when the output is empty or needs more than 2048 bytes.
  bool appendStrftime(const char* fmt, const struct tm& tm);

  char* buf = nullptr;
  int capacity = 0;

private:
  // Grows the buffer to hold n bytes by the growth rule. Returns the replaced buffer, which the
  // caller keeps until it no longer reads arguments that may point into it.
  std::unique_ptr<char[]> grow(int64_t n);
  // Replaces the buffer by one of exactly len + 1 bytes holding text.
  void setExact(const char* text, int len);
  bool isInside(const char* p) const;
};

} // namespace plat
