// Writes text into an output stream and keeps a NUL after it (not counted in the stream's
// length), so that the bytes written so far can be used as a NUL-terminated string.
#pragma once

namespace rdr {

class OutStream;

class TextWriter {
public:
  explicit TextWriter(OutStream* out) : out(out) {}

  // len < 0: the whole text (null is empty); else at most len bytes, up to its first NUL.
  void write(const char* text, int len = -1);
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // count copies of the code point in UTF-8; nothing at all, not even the NUL, when count <= 0.
  void repeat(int codePoint, int count);

  OutStream* out;

private:
  void makeRoom(int n);
  void terminate();
};

} // namespace rdr
