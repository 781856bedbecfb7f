// Log sources: one static source per logging unit, gated by its level for each destination, and
// the Log parameter ("source:dest:level,...") that sets those levels.
#pragma once

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <map>

// With gcc the printf operations are inlined into the caller, so that a filtered line costs the
// gate's comparison and nothing else; other compilers call out first.
#if defined(__GNUC__) && !defined(__clang__)
#define PLAT_LOGSRC_INLINE_GATE 1
#else
#define PLAT_LOGSRC_INLINE_GATE 0
#endif

namespace plat {

class LogDest;

// Levels: 0 error, 10 notice, 30 information, 100 debug, 110 verbose debug. A threshold T lets a
// line of level L through when T >= L; -1 lets nothing through.
class LogSrc {
public:
  // name is kept, not copied (a literal).
  explicit LogSrc(const char* name);
  virtual ~LogSrc();
  LogSrc(const LogSrc&) = delete;
  LogSrc& operator=(const LogSrc&) = delete;

#if PLAT_LOGSRC_INLINE_GATE
  __attribute__((always_inline, format(printf, 2, 3))) void error(const char* fmt, ...) {
    if (isOpen(0))
      logF(0, fmt, __builtin_va_arg_pack());
  }
  __attribute__((always_inline, format(printf, 2, 3))) void notice(const char* fmt, ...) {
    if (isOpen(10))
      logF(10, fmt, __builtin_va_arg_pack());
  }
  __attribute__((always_inline, format(printf, 2, 3))) void info(const char* fmt, ...) {
    if (isOpen(30))
      logF(30, fmt, __builtin_va_arg_pack());
  }
  __attribute__((always_inline, format(printf, 2, 3))) void debug(const char* fmt, ...) {
    if (isOpen(100))
      logF(100, fmt, __builtin_va_arg_pack());
  }
  __attribute__((always_inline, format(printf, 2, 3))) void verbose(const char* fmt, ...) {
    if (isOpen(110))
      logF(110, fmt, __builtin_va_arg_pack());
  }
  __attribute__((always_inline, format(printf, 3, 4))) void logAt(int lineLevel, const char* fmt,
                                                                  ...) {
    if (isOpen(lineLevel))
      logF(lineLevel, fmt, __builtin_va_arg_pack());
  }
#else
  void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void notice(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void verbose(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void logAt(int lineLevel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#endif

  // The gate: whether a line of this level would be formatted at all. Until the early phase
  // ends every line passes.
  bool isOpen(int lineLevel) const { return level >= lineLevel || !earlyPhaseOver; }

  // Formats into a 4096-byte buffer (a line holds at most 4095 bytes) and logs it; no gate.
  void logF(int lineLevel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void logV(int lineLevel, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
  // Writes one line to every usable destination whose level for this source admits it, or to
  // the in-memory store when none takes it; text outside 32..125 is escaped with '~'. No gate.
  void log(int lineLevel, const char* text);
  // Logs each non-empty line of text, behind the gate.
  void logLines(int lineLevel, const char* text);

  // level = the largest of min(entry level, destination level) over levels; -1 when empty.
  virtual void recomputeLevel();
  static void recomputeAllLevels();
  // Every source's name, in list order, as one list wrapped at width columns.
  static void printNames(int width, FILE* out);

  // Set once by finishEarlyLogging; from then on the gates apply the levels.
  static inline bool earlyPhaseOver = false;

  const char* name;
  // The effective level; INT_MAX until the Log value is first applied.
  int level = INT_MAX;
  // This source's level for each destination, as the Log value set it.
  std::map<LogDest*, int> levels;
  // The process-wide source list, newest first.
  LogSrc* next = nullptr;
  // False in a static source whose constructor has not run yet.
  bool constructed = false;
};

// Applies the current Log value (or the override): sets every source's levels, replays stored
// lines to the destinations of "*" elements and recomputes the effective levels. Faulty elements
// are reported on stderr and skipped.
void applyLogSpec();
void applyLogElement(const char* element);
// Replays stored lines to the destinations of the "*" elements and drops what was replayed.
void replayStoredMessages();
// The level up to which stored lines were replayed for this element, or -1.
int replayLogElement(const char* element);
// Uses a copy of text (null: none) in place of the Log parameter's value, then applies it.
void setLogSpecOverride(const char* text);
// Ends the early phase once: the gates filter from now on; stored lines are replayed, then
// dropped.
void finishEarlyLogging();

} // namespace plat
