// The built-in key tables: keysym/Unicode pairs and dead-key compositions. The data lives in
// keyTables.cpp, which scripts/gen-key-tables.py writes.
#pragma once

#include <cstdint>

namespace rfb {

struct KeysymUcs {
  uint32_t keysym;
  uint32_t ucs;
};

// A dead key followed by a base key types the composed keysym.
struct ComposeEntry {
  uint32_t composed;
  uint32_t dead;
  uint32_t base;
};

struct ComposeTable {
  uint32_t count;
  const ComposeEntry* entries;
};

// Sorted by code point; no keysym and no code point occurs twice.
constexpr int keysymUcsPairCount = 748;
extern const KeysymUcs keysymUcsPairs[keysymUcsPairCount];

// Latin-1, Latin-2, Latin-3, Latin-4, Unicode-keysym, Latin-9 and Greek results, in that order.
constexpr int builtinComposeTableCount = 7;
extern const ComposeTable builtinComposeTables[builtinComposeTableCount];

} // namespace rfb
