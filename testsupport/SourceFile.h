// Files of the source tree that tests read, such as expected output.
#pragma once

#include <string>

namespace testsupport {

// The path of a file given relative to the top of the source tree.
inline std::string sourceFile(const std::string& relative) {
  return std::string(QIV_SOURCE_DIR) + "/" + relative;
}

} // namespace testsupport
