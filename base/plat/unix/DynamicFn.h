// Functions of optional libraries, bound at run time by library file name and symbol name.
#pragma once

namespace plat {

// Operations on one dlopen handle, each under the process-wide loader lock.
// Closes what the handle holds, then opens path lazily with global symbols; true when it opened.
bool openDynamicLib(void** handle, const char* path);
// The address of name in the library, or null (also for a null handle).
void* findDynamicSym(void** handle, const char* name);
// dlclose when the handle is not null, then null.
void closeDynamicLib(void** handle);

// One optional function, bound once at construction and never retried. Callers keep one as a
// function-local static per function, so the library stays open until exit.
class DynamicFn {
public:
  // libSpec is a comma-separated list of entries tried in order: a path containing "/", opened
  // as written; "name[v1,v2]", trying "lib<name>.so.<v>" for each version in order; or a bare
  // "name", trying "lib<name>.so". In exact mode every entry is a path. symbols is a
  // comma-separated list of alternative names searched in each library that opens. A missing
  // library or symbol leaves fn null and never throws.
  DynamicFn(const char* libSpec, const char* symbols, bool exact = false);
  ~DynamicFn();
  DynamicFn(const DynamicFn&) = delete;
  DynamicFn& operator=(const DynamicFn&) = delete;

  // fn, or DynamicFnLoadFailed naming symbol and libSpec when nothing was bound.
  void* require(const char* libSpec, const char* symbol) const;

  void* fn = nullptr;
  // The library that holds fn, or null.
  void* lib = nullptr;

private:
  bool tryPath(const char* path, const char* symbols);
};

} // namespace plat
