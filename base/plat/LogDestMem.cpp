/*
 * Keeps log lines in a vector and copies them out to destinations on request. Replaying removes
 * nothing, so several destinations can receive the same lines before purge or clear drops them.
 * One mutex guards it all and is held throughout a replay; it must be recursive, since a
 * destination may log back into write.
 */
#include "base/plat/LogDestMem.h"

#include <algorithm>
#include <mutex>

namespace plat {

static const char memLogName[] = "LogDestMem";

LogDestMem& LogDestMem::instance() {
  static LogDestMem store;
  return store;
}

void LogDestMem::write(int level, const char* logName, const char* text) {
  std::lock_guard<Mutex> hold(mutex);
  // Other threads wait on the lock, so only the replaying thread gets here; appending would
  // invalidate the iterators of replay's loop.
  if (replaying)
    return;
  int count = static_cast<int>(entries.size());
  if (count < maxEntries)
    entries.emplace_back(level, logName, text);
  else if (count == maxEntries)
    entries.emplace_back(0, memLogName, "Too many messages, discarding further ones");
}

void LogDestMem::replay(LogDest* dest, int level) {
  std::lock_guard<Mutex> hold(mutex);
  // Restoring the earlier value keeps an outer replay's flag set after a nested one.
  bool wasReplaying = replaying;
  replaying = true;
  bool wroteAny = false;
  try {
    for (const LogEntry& entry : entries) {
      if (entry.level > level)
        continue;
      if (!wroteAny)
        dest->write(level, memLogName, "Start replaying stored messages");
      wroteAny = true;
      dest->write(entry.level, entry.logName.get(), entry.text.get());
    }
    if (wroteAny)
      dest->write(level, memLogName, "Finished replaying stored messages");
  } catch (...) {
    replaying = wasReplaying;
    throw;
  }
  replaying = wasReplaying;
}

void LogDestMem::purge(int level) {
  std::lock_guard<Mutex> hold(mutex);
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [level](const LogEntry& entry) { return entry.level <= level; }),
                entries.end());
}

void LogDestMem::clear() {
  std::lock_guard<Mutex> hold(mutex);
  entries.clear();
}

} // namespace plat
