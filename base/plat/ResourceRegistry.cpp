/*
 * Keeps one process-wide map from names to borrowed memory blocks. The map is a function-local
 * static, so registration works even during the initialization of other static objects.
 */
#include "base/plat/ResourceRegistry.h"

#include <map>

#include "base/plat/String.h"
#include "base/plat/strutil.h"

namespace plat {

namespace {

std::map<String, Resource, StringLess>& registry() {
  static std::map<String, Resource, StringLess> resources;
  return resources;
}

} // namespace

Resource findResource(const char* name) {
  auto it = registry().find(String(name));
  return it == registry().end() ? Resource{0, nullptr} : it->second;
}

void registerResource(const char* name, int size, const void* data) {
  registry()[String(name)] = Resource{size, data};
}

} // namespace plat
