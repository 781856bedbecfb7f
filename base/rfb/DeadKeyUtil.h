// Dead keys: which dead keysym types a spacing accent, which dead key and base key compose to a
// precomposed keysym, and a dead-key state machine for input that sends dead keys as events.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/plat/Json.h"
#include "base/plat/MBuf.h"
#include "base/rfb/keyTables.h"

namespace rfb {

struct DeadKeyPair {
  uint32_t spacing;
  uint32_t dead;
};

// The DeadKeyFile setting names a JSON object whose "deadKeys" (or "deadKeys-<layout>") array of
// [spacing, dead] pairs replaces the built-in dead-key table and whose "comps" array of
// [composed, dead, base] adds compositions; every value is a string of hexadecimal text.
class DeadKeyUtil {
public:
  // Loads the built-in tables, then reads DeadKeyFile.
  DeadKeyUtil();
  virtual ~DeadKeyUtil();
  DeadKeyUtil(const DeadKeyUtil&) = delete;
  DeadKeyUtil& operator=(const DeadKeyUtil&) = delete;

  // 0xfe50..0xfe63 (dead_grave .. dead_stroke) and 0x1000344.
  static bool isDeadKeysym(uint32_t keysym);
  // While set, a DeadKeyFile of "-" is refused instead of being read from standard input: the
  // process uses standard input for something else (its channel, say).
  static void setStdinReserved(bool reserved);

  // Entries are borrowed and must outlive this object; a later table wins in decompose.
  void addComposeTable(uint32_t count, const ComposeEntry* entries);
  // Reads DeadKeyFile (nothing when empty); errors are logged and keep what was loaded before.
  // layout, when given, selects "deadKeys-<layout>" over "deadKeys".
  void readDeadKeyFile(const char* layout);
  // Replace the dead-key table from object[name]; throw on a bad value, changing nothing then.
  bool loadDeadKeys(const plat::JsonObject& object, const char* name);
  bool loadDeadKeysIfPresent(const plat::JsonObject& object, const char* name);
  // Add object[name] as a compose table, replacing compositions an earlier call loaded; throws on
  // a bad value, changing nothing then.
  bool loadComps(const plat::JsonObject& object, const char* name);
  // Nothing when compositions were loaded already.
  bool loadCompsIfPresent(const plat::JsonObject& object, const char* name);

  // The dead key and base key that type composed; false (outputs untouched) when none.
  bool decompose(uint32_t composed, uint32_t& dead, uint32_t& base) const;
  // The first composition of dead and base over the tables in order; 0 when none.
  uint32_t compose(uint32_t dead, uint32_t base) const;
  uint32_t deadForSpacing(uint32_t spacing) const;
  uint32_t spacingForDead(uint32_t dead) const;

  // One key event through the dead-key state machine. True: the event is consumed, and the
  // keysyms to type instead (if any) were appended to out.
  bool processKey(uint32_t keysym, bool down, std::vector<uint32_t>& out);

private:
  struct DeadKeyTable {
    uint32_t count;
    const DeadKeyPair* pairs;
  };

  void rebuildComposeMap();

  std::map<uint32_t, const ComposeEntry*> composeMap;
  std::vector<ComposeTable> composeTables;
  DeadKeyTable builtinDeadKeys;
  plat::MBuf<DeadKeyPair> loadedDeadKeys;
  DeadKeyTable deadKeyTable;
  plat::MBuf<ComposeEntry> loadedComps;
  uint32_t pendingDead = 0;
  std::set<uint32_t> consumedKeys;
  bool composeArmed = false;
};

} // namespace rfb
