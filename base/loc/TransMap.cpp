/*
 * Keeps a chain of translation maps per thread: a map becomes current when created and gives way
 * to its predecessor when destroyed, and threads without one share the process map.
 */
#include "base/loc/TransMap.h"

#include "base/plat/Assertion.h"
#include "base/plat/unix/Threading.h"

namespace loc {

namespace {

plat::ThreadKey<TransMap>& threadKey() {
  static plat::ThreadKey<TransMap> key;
  return key;
}

} // namespace

TransMap::TransMap() : previous(threadKey().get()) {
  threadKey().set(this);
}

TransMap::~TransMap() {
  // The process map never entered the thread key, so there is nothing to restore.
  if (process)
    return;
  TransMap* thrInst = threadKey().get();
  PLAT_ASSERT(thrInst == this);
  threadKey().set(previous);
}

TransMap* TransMap::current() {
  TransMap* thrInst = threadKey().get();
  return thrInst ? thrInst : &processInstance();
}

TransMap& TransMap::processInstance() {
  static TransMap map{ProcessTag()};
  return map;
}

Translation* TransMap::find(const char* key) const {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : it->second;
}

} // namespace loc
