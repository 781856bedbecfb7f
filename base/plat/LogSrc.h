// Log sources: one static source per logging unit, gated by its level for each destination.
#pragma once

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <map>

namespace plat {

class LogDest;

class LogSrc {
public:
  explicit LogSrc(const char* name);
  virtual ~LogSrc();
  LogSrc(const LogSrc&) = delete;
  LogSrc& operator=(const LogSrc&) = delete;

  void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void notice(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void verbose(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void logAt(int lineLevel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // Whether a line of this level would be formatted at all.
  bool isOpen(int lineLevel) const;

  // Formats into a 4096-byte buffer and logs it; does not test the gate again.
  void logV(int lineLevel, const char* fmt, va_list args);
  // Writes one line to the destinations; does not test the gate.
  void log(int lineLevel, const char* text);
  // Logs each non-empty line of text.
  void logLines(int lineLevel, const char* text);

  virtual void recomputeLevel();
  static void recomputeAllLevels();
  static void printNames(int width, FILE* out);

  const char* name;
  int level = INT_MAX;
  std::map<LogDest*, int> levels;
  LogSrc* next = nullptr;
  bool constructed = false;
};

} // namespace plat
