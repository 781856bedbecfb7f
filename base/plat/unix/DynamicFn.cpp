/*
 * Binds a function at run time by trying library files in order until one opens and has a wanted
 * symbol. The constructor parses the list and hands each candidate to tryPath, which leaves lib
 * and fn set on success and lib closed otherwise. The destructor closes lib, after which fn must
 * not be called.
 */
#include "base/plat/unix/DynamicFn.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/strutil.h"
#include "base/plat/unix/Threading.h"

namespace plat {

// Made before the log source, so that it outlives every use at exit.
static Mutex loaderLock;
static LogSrc vlog("DynamicFn");

namespace {

using Guard = std::lock_guard<Mutex>;

} // namespace

bool openDynamicLib(void** handle, const char* path) {
  Guard guard(loaderLock);
  // Takes loaderLock a second time on the same thread, as tryPath does through its calls, so Mutex
  // has to be recursive.
  closeDynamicLib(handle);
  *handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
  return *handle != nullptr;
}

void* findDynamicSym(void** handle, const char* name) {
  Guard guard(loaderLock);
  return *handle ? dlsym(*handle, name) : nullptr;
}

void closeDynamicLib(void** handle) {
  Guard guard(loaderLock);
  if (*handle)
    dlclose(*handle);
  *handle = nullptr;
}

DynamicFn::DynamicFn(const char* libSpec, const char* symbols, bool exact) {
  std::string spec = libSpec ? libSpec : "";
  size_t pos = 0;
  while (pos < spec.size()) {
    // In exact mode a bracket is an ordinary character of the path.
    size_t end = spec.find_first_of(exact ? "," : ",[", pos);
    if (end == std::string::npos)
      end = spec.size();
    std::string entry = spec.substr(pos, end - pos);
    bool hasVersions = end < spec.size() && spec[end] == '[';
    std::string versions;
    pos = end + 1;
    if (hasVersions) {
      // Without a closing bracket the rest of the text is taken as versions and the list ends
      // there. In "Xfixes[3] ignored,Xdamage[1]" the versions are "3" and parsing resumes at
      // "Xdamage".
      size_t close = spec.find(']', pos);
      versions = spec.substr(pos, close == std::string::npos ? std::string::npos : close - pos);
      // Whatever follows the bracket up to the next comma is ignored.
      size_t comma = spec.find(',', close == std::string::npos ? spec.size() : close);
      pos = comma == std::string::npos ? spec.size() : comma + 1;
    }
    if (entry.empty())
      continue;
    if (exact || entry.find('/') != std::string::npos) {
      if (tryPath(entry.c_str(), symbols))
        return;
    } else if (hasVersions) {
      for (const std::string& version : splitNonEmpty(versions, ','))
        if (tryPath(("lib" + entry + ".so." + version).c_str(), symbols))
          return;
    } else if (tryPath(("lib" + entry + ".so").c_str(), symbols)) {
      return;
    }
  }
}

DynamicFn::~DynamicFn() {
  closeDynamicLib(&lib);
}

void* DynamicFn::require(const char* libSpec, const char* symbol) const {
  if (!fn)
    throw DynamicFnLoadFailed(libSpec, symbol);
  return fn;
}

bool DynamicFn::tryPath(const char* path, const char* symbols) {
  // Held across opening, searching and closing, so other threads cannot come between these steps.
  Guard guard(loaderLock);
  if (!openDynamicLib(&lib, path)) {
    vlog.verbose(" [DynFnOpen(%s) failed]", path);
    return false;
  }
  for (const std::string& name : splitNonEmpty(symbols ? symbols : "", ',')) {
    fn = findDynamicSym(&lib, name.c_str());
    if (fn) {
      vlog.verbose("found '%s' in '%s'", name.c_str(), path);
      return true;
    }
    vlog.verbose("  [DynFnFind(%s) failed]", name.c_str());
  }
  // The library opened but has none of the names; closing it leaves lib null for the next
  // candidate.
  closeDynamicLib(&lib);
  return false;
}

} // namespace plat
