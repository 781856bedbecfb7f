/*
 * The three public functions share one loop, eachRun, and differ only in the plat conversion their
 * lambda passes to it. The loop cuts the input at its NULs, gathers converted runs and NULs in a
 * growing vector, then copies that into the returned buffer.
 */
#include "uilibs/tx/XText.h"

#include <cstring>
#include <vector>

#include "base/plat/String.h"
#include "base/plat/utf8.h"

namespace tx {

namespace {

// convert(run, n, out) appends the converted form of n bytes that hold no NUL.
template <typename Convert>
plat::MBuf<char> eachRun(int len, const char* text, Convert convert) {
  std::vector<char> out;
  // A null text or a length of zero or less makes end equal text, so the loop never runs.
  const char* end = text && len > 0 ? text + len : text;
  for (const char* run = text; run < end;) {
    const char* nul = static_cast<const char*>(memchr(run, 0, size_t(end - run)));
    const char* stop = nul ? nul : end;
    if (stop > run)
      convert(run, int(stop - run), out);
    if (nul)
      out.push_back(0);
    // For the four bytes a, NUL, NUL, b, the run between the NULs is empty and skipped, yet both
    // NULs are kept.
    run = nul ? nul + 1 : end;
  }
  plat::MBuf<char> result;
  if (!out.empty()) {
    char* block = new char[out.size()];
    memcpy(block, out.data(), out.size());
    result.adopt(int(out.size()), block);
  }
  return result;
}

void append(std::vector<char>& out, const plat::MBuf<char>& bytes) {
  out.insert(out.end(), bytes.data, bytes.data + bytes.length);
}

} // namespace

plat::MBuf<char> latin1ToUtf8Bytes(int len, const char* latin1) {
  return eachRun(len, latin1, [](const char* run, int n, std::vector<char>& out) {
    append(out, plat::latin1ToUtf8MBuf(n, run));
  });
}

plat::MBuf<char> utf8ToLatin1Bytes(int len, const char* utf8) {
  return eachRun(len, utf8, [](const char* run, int n, std::vector<char>& out) {
    append(out, plat::utf8ToLatin1MBuf(n, run));
  });
}

plat::MBuf<char> sanitiseUtf8Bytes(int len, const char* bytes) {
  return eachRun(len, bytes, [](const char* run, int n, std::vector<char>& out) {
    plat::String text = plat::sanitiseUtf8(run, run + n);
    // strlen finds the full length because the run holds no NUL and U+FFFD encodes without one.
    out.insert(out.end(), text.str(), text.str() + strlen(text.str()));
  });
}

} // namespace tx
