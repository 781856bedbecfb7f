// Enumerates one directory, skipping "." and "..", with the full path of each entry.
#pragma once

#include <dirent.h>

#include "base/plat/DString.h"
#include "base/plat/NonCopyable.h"

namespace os {

class DirEnum : plat::NonCopyable {
public:
  // Throws when the directory cannot be opened.
  explicit DirEnum(const char* dirPath);
  ~DirEnum();

  // The next entry's name, in the order readdir() gives, or null at the end.
  const char* next();
  // Both null when there is no current entry; valid until the next call of next().
  const char* name() const;
  const char* fullPath() const;

private:
  DIR* dir = nullptr;
  dirent* entry = nullptr;
  // The directory path with a trailing "/", then the current entry's name.
  plat::DString path;
  int dirLen = 0;
};

} // namespace os
