/*
 * Looks up an account by name or uid with the reentrant getpw*_r calls, growing the text buffer
 * until the entry fits. The strings in pw point into that buffer, so they hold only until the next
 * lookup.
 */
#include "base/plat/unix/Passwd.h"

#include <cerrno>
#include <cstring>

#include "base/plat/Exception.h"
#include "base/plat/strutil.h"

namespace os {

void Passwd::resizeBuffer(int size) {
  // A buffer of 1024 to 2049 bytes is reused, its tail wiped if asked while length still covers
  // it.
  if (size == 1024 && buffer.length >= 1024 && buffer.length <= 2049) {
    if (buffer.wipe)
      plat::wipeMemory(buffer.data + 1024, buffer.length - 1024);
    buffer.length = 1024;
    return;
  }
  buffer.adopt(size, new char[size]);
}

void Passwd::lookup(bool byName, const char* name, uid_t uid) {
  resizeBuffer(1024);
  memset(&pw, 0, sizeof(pw));
  found = false;
  char what[64] = "";
  if (byName)
    plat::strBufAppendF(what, "getpwnam(%s)", name ? name : "<null>");
  else
    plat::strBufAppendF(what, "getpwuid(%u)", static_cast<unsigned>(uid));
  if (byName && !name) {
    plat::SystemException e(what, EINVAL);
    plat::strBufAppend(e.message, sizeof(e.message), ": null name");
    throw e;
  }
  for (;;) {
    struct passwd* result = nullptr;
    int err = byName ? getpwnam_r(name, &pw, buffer.data, buffer.length, &result)
                     : getpwuid_r(uid, &pw, buffer.data, buffer.length, &result);
    if (result) {
      found = true;
      return;
    }
    if (err == ERANGE) {
      // Doubles from 1024 to 2048, then 4096, and asks again.
      resizeBuffer(buffer.length * 2);
      continue;
    }
    if (err != 0)
      throw plat::SystemException(what, err);
    // No error and no result means the account does not exist, so errno has no text to give.
    plat::SystemException e("", 0);
    e.message[0] = '\0';
    plat::strBufAppendF(e.message, "%s: account not found", what);
    throw e;
  }
}

const char* Passwd::nameOfUid(uid_t uid, const char* defaultText) {
  try {
    lookup(false, nullptr, uid);
    return pw.pw_name;
  } catch (const plat::Exception&) {
    return defaultText;
  }
}

} // namespace os
