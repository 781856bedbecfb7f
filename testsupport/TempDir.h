// Fixtures for tests that touch the file system or need a process of their own.
#pragma once

#include <sys/types.h>

#include <functional>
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

// Runs body in a forked child and returns its exit status (body's result; 127 when it threw).
int inChild(const std::function<int()>& body);
// As inChild, with the child's real, effective and saved ids switched to uid and gid first.
int asUser(uid_t uid, gid_t gid, const std::function<int()>& body);

// An account id that no file on the machine belongs to.
constexpr uid_t unusedUid = 54321;

} // namespace testsupport
