// Log destinations: where log sources put their lines, listed by name for the Log value.
#pragma once

#include <climits>
#include <cstdio>

#include "base/plat/String.h"

namespace plat {

class LogDest {
public:
  // name is kept, not copied (a literal); a named destination joins the registry, newest first.
  explicit LogDest(const char* name);
  virtual ~LogDest();
  LogDest(const LogDest&) = delete;
  LogDest& operator=(const LogDest&) = delete;

  // One line that passed the source's levels; text is already escaped.
  virtual void write(int level, const char* logName, const char* text) = 0;
  // Lines count as taken only by a usable destination.
  virtual bool isUsable() { return true; }

  // The listed destination of that name, ignoring ASCII case; null when there is none.
  static LogDest* find(const char* name);
  // "  <name>\n" for each listed destination, in registry order.
  static void printNames(FILE* out);

  const char* name;
  LogDest* next = nullptr;
  // A destination that filters by a level of its own sets this and then calls
  // LogSrc::recomputeAllLevels.
  int level = INT_MAX;
};

// One stored log line with owned copies of its texts.
struct LogEntry {
  LogEntry(int level_, const char* logName_, const char* text_)
      : level(level_), logName(logName_), text(text_) {}

  int level;
  String logName;
  String text;
};

} // namespace plat
