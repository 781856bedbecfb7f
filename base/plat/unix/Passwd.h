// An account record of the passwd database, backed by a buffer its owner may have wiped.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include "base/plat/MBuf.h"

namespace os {

class Passwd {
public:
  Passwd() = default;
  Passwd(const Passwd&) = delete;
  Passwd& operator=(const Passwd&) = delete;

  // Fills the record by name or by uid; throws when the call fails or no account matches.
  void lookup(bool byName, const char* name, uid_t uid);
  // The account's name, or defaultText when the lookup fails.
  const char* nameOfUid(uid_t uid, const char* defaultText);

  struct passwd pw {};
  plat::MBuf<char> buffer;
  bool found = false;

private:
  void resizeBuffer(int size);
};

} // namespace os
