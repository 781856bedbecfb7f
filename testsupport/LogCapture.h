// A log destination for tests that records the lines it receives, as "level|source|text", and a
// scope that routes log sources to it.
#pragma once

#include <string>
#include <vector>

#include "base/plat/LogDest.h"
#include "base/plat/LogSrc.h"

namespace testsupport {

class RecordingLogDest : public plat::LogDest {
public:
  explicit RecordingLogDest(const char* name) : plat::LogDest(name) {}

  void write(int level, const char* logName, const char* text) override {
    lines.push_back(std::to_string(level) + "|" + logName + "|" + text);
  }
  bool isUsable() override { return usable; }

  // The recorded lines of one source, as "level|text".
  std::vector<std::string> linesOf(const std::string& source) const {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      size_t bar = line.find('|');
      if (line.compare(bar + 1, source.size() + 1, source + "|") == 0)
        found.push_back(line.substr(0, bar) + line.substr(bar + source.size() + 1));
    }
    return found;
  }

  std::vector<std::string> lines;
  bool usable = true;
};

// The process-wide destination "testlog". Sources keep pointers to the destinations a Log value
// named, so tests share this one instead of making short-lived ones.
inline RecordingLogDest& testLog() {
  static RecordingLogDest dest("testlog");
  return dest;
}

// For its lifetime, spec (for example "Configuration:testlog:200") replaces the Log value and
// testLog() starts empty; afterwards the Log value applies again and testLog() is as it was made.
class LogRouting {
public:
  explicit LogRouting(const char* spec) {
    testLog().lines.clear();
    plat::setLogSpecOverride(spec);
  }
  ~LogRouting() {
    testLog().level = INT_MAX;
    testLog().usable = true;
    plat::setLogSpecOverride(nullptr);
  }
  LogRouting(const LogRouting&) = delete;
  LogRouting& operator=(const LogRouting&) = delete;
};

} // namespace testsupport
