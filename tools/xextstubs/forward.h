// Forwarding from a stand-in extension library to the real one, whose path the build names as
// QIV_REAL_LIB: each function is bound on its first call, and a missing one ends the process.
#pragma once

#include <dlfcn.h>

#include <cstdlib>

namespace {

void* real(const char* name) {
  static void* lib = dlopen(QIV_REAL_LIB, RTLD_LAZY | RTLD_LOCAL);
  void* fn = lib ? dlsym(lib, name) : nullptr;
  if (!fn)
    abort();
  return fn;
}

} // namespace

#define QIV_FORWARD(ret, name, params, args)                                                       \
  extern "C" ret name params {                                                                     \
    static auto fn = reinterpret_cast<decltype(&name)>(real(#name));                               \
    return fn args;                                                                                \
  }
