// A temporary directory for tests that touch the file system.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return dir + "/" + name; }
  // Writes a file below the directory and returns its path.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) const;

private:
  std::string dir;
};

std::string readFile(const std::string& path);

} // namespace testsupport
