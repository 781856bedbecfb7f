// The merged view that translation lookups use: one record per key over the thread's locales,
// earlier locales winning. Each thread has a current map; the process map serves threads that
// have none of their own.
#pragma once

#include <map>
#include <vector>

#include "base/loc/Translation.h"
#include "base/plat/String.h"
#include "base/plat/strutil.h"

namespace loc {

// Orders keys by their bytes.
struct KeyLess {
  bool operator()(const char* a, const char* b) const { return plat::strCompare(a, b) < 0; }
};

class TransMap {
public:
  // A thread map: empty, and the calling thread's current map until it is destroyed. Maps of one
  // thread are strictly nested.
  TransMap();
  ~TransMap();
  TransMap(const TransMap&) = delete;
  TransMap& operator=(const TransMap&) = delete;

  // The calling thread's current map, else the process map.
  static TransMap* current();
  static TransMap& processInstance();

  bool isProcessMap() const { return process; }
  // The record for key; null when absent.
  Translation* find(const char* key) const;

  TransMap* previous = nullptr;
  // Keys point at the catalogue entries' keys, which live as long as the process's registry.
  std::map<const char*, Translation*, KeyLess> entries;
  // The expanded locale list the map was built from, in lookup order.
  std::vector<plat::String> locales;

private:
  struct ProcessTag {};
  explicit TransMap(ProcessTag) : process(true) {}

  bool process = false;
};

} // namespace loc
