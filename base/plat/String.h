// plat::String: an owned NUL-terminated text that may be null (which differs from empty).
#pragma once

#include <utility>

namespace plat {

class String {
public:
  String() = default;
  // Duplicates text; null stays null.
  String(const char* text);
  String(const char* text, int len);
  String(const String& other);
  String(String&& other) noexcept : buf(std::exchange(other.buf, nullptr)) {}
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  String& operator=(const char* text);
  ~String();

  // Takes ownership of a new[] buffer without copying (DString::release, for example).
  static String adopt(char* owned);
  // Gives up ownership of the buffer.
  char* release() { return std::exchange(buf, nullptr); }

  bool isNull() const { return buf == nullptr; }
  const char* get() const { return buf; }
  // The text, or "" when null.
  const char* str() const { return buf ? buf : ""; }

  void toLower();
  void toUpper();
  void toLowerAscii();
  void toUpperAscii();
  // Inserts sep after every n characters, never after the last; n == 0 does nothing.
  void insertEvery(char sep, int n);

  char* buf = nullptr;
};

// Formats into a new string (never null).
String formatString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace plat
