// Puts an environment variable back as it was (or unset) when the test's scope ends.
#pragma once

#include <cstdlib>
#include <string>

namespace testsupport {

class SavedEnv {
public:
  explicit SavedEnv(const char* name_) : name(name_), had(getenv(name_) != nullptr) {
    if (had)
      saved = getenv(name_);
  }
  ~SavedEnv() {
    if (had)
      setenv(name, saved.c_str(), 1);
    else
      unsetenv(name);
  }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

private:
  const char* name;
  bool had;
  std::string saved;
};

} // namespace testsupport
