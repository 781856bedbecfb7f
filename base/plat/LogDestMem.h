// The in-memory log store: lines that no destination took while logging was being set up, kept
// in arrival order until they are replayed to the destinations that exist once set-up ends.
#pragma once

#include <vector>

#include "base/plat/LogDest.h"
#include "base/plat/unix/Threading.h"

namespace plat {

class LogDestMem : public LogDest {
public:
  static constexpr int maxEntries = 500;

  // Unnamed, so no Log value reaches it.
  LogDestMem() : LogDest(nullptr) {}

  // The process-wide store, made on first use.
  static LogDestMem& instance();

  // Keeps up to 500 lines, then one overflow line; drops lines while a replay is running.
  void write(int level, const char* logName, const char* text) override;
  // Writes every stored line of a level up to level to dest, in order, between a start and a
  // finish line; stores nothing that dest logs meanwhile.
  void replay(LogDest* dest, int level);
  // Removes the lines of a level up to level, keeping the order of the rest.
  void purge(int level);
  void clear();

  Mutex mutex;
  std::vector<LogEntry> entries;
  bool replaying = false;
};

} // namespace plat
