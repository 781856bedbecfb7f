// Enumerates one directory, skipping "." and "..", with the full path of each entry.
#pragma once

#include <dirent.h>

#include <string>

namespace os {

class DirEnum {
public:
  // Throws when the directory cannot be opened.
  explicit DirEnum(const char* dirPath);
  ~DirEnum();
  DirEnum(const DirEnum&) = delete;
  DirEnum& operator=(const DirEnum&) = delete;

  // The next entry's name, in the order readdir() gives, or null at the end.
  const char* next();
  // Both null when there is no current entry; valid until the next call of next().
  const char* name() const;
  const char* fullPath() const;

private:
  DIR* dir = nullptr;
  dirent* entry = nullptr;
  // The directory path with a trailing "/", then the current entry's name.
  std::string path;
  int dirLen = 0;
};

} // namespace os
