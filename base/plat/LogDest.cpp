#include "base/plat/LogDest.h"

#include <strings.h>

namespace plat {

namespace {
// Destinations are made at start-up on the main thread, so the list takes no lock.
LogDest* destinations = nullptr;
} // namespace

LogDest::LogDest(const char* name_) : name(name_) {
  if (name) {
    next = destinations;
    destinations = this;
  }
}

// Destinations normally live until exit; one that goes earlier leaves the list with it.
LogDest::~LogDest() {
  for (LogDest** link = &destinations; *link; link = &(*link)->next) {
    if (*link == this) {
      *link = next;
      break;
    }
  }
}

LogDest* LogDest::find(const char* name) {
  if (!name)
    return nullptr;
  for (LogDest* dest = destinations; dest; dest = dest->next) {
    if (strcasecmp(dest->name, name) == 0)
      return dest;
  }
  return nullptr;
}

void LogDest::printNames(FILE* out) {
  for (LogDest* dest = destinations; dest; dest = dest->next)
    fprintf(out, "  %s\n", dest->name);
}

} // namespace plat
