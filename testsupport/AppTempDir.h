// Gives the test process an application path component of its own, so that its per-user
// temporary directory ("/tmp/.<component>-<uid>") belongs to this test alone, and removes that
// directory with everything in it at the end. Header-only: it uses the base library, which every
// test program links.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/plat/AppInfo.h"
#include "base/plat/unix/osutil.h"

namespace testsupport {

class AppTempDir {
public:
  AppTempDir() : pathComp("qivt" + std::to_string(getpid())) {
    os::AppInfo::set("qivtest", "Tarnwick", pathComp.c_str(), nullptr, nullptr);
    dir = os::getUserTempDir().str();
  }
  ~AppTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  AppTempDir(const AppTempDir&) = delete;
  AppTempDir& operator=(const AppTempDir&) = delete;

  const std::string& path() const { return dir; }
  std::string operator/(const std::string& name) const { return dir + "/" + name; }

  const std::string pathComp;

private:
  std::string dir;
};

} // namespace testsupport
