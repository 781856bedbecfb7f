// The process's OS locale, and LocaleSetter, which gives the calling thread another locale list
// (translation map and C library locale) for the length of a scope.
#pragma once

#include <locale.h>

#include <memory>
#include <vector>

#include "base/loc/TransMap.h"
#include "base/loc/localeName.h"
#include "base/plat/String.h"

namespace loc {

// Switches the thread's C library locale to name (when the C library has it) until destroyed.
struct UseLocale {
  explicit UseLocale(const char* name);
  ~UseLocale();
  UseLocale(const UseLocale&) = delete;
  UseLocale& operator=(const UseLocale&) = delete;

  locale_t previousLocale;
  locale_t createdLocale;
};

class LocaleSetter {
public:
  // locales null or empty: the thread keeps its translation map and takes the OS locale of the
  // enclosing setter, else the process's. Otherwise the thread gets a map of its own for them.
  explicit LocaleSetter(const char* locales);
  ~LocaleSetter();
  LocaleSetter(const LocaleSetter&) = delete;
  LocaleSetter& operator=(const LocaleSetter&) = delete;

  OsLocale os;
  plat::String requested;
  LocaleSetter* previous;
  std::unique_ptr<TransMap> transMap;
  std::unique_ptr<UseLocale> useLocale;
};

// The process OS locale from the environment; candidates get the environment's locales.
void initProcessOsLocale(std::vector<plat::String>& candidates);
// The process OS locale: the first supported candidate, else "C".
void chooseProcessOsLocale(const std::vector<plat::String>& candidates);
// A copy of the process OS locale.
OsLocale processOsLocale();
// The OS locale of the thread's innermost setter, else {"C", CS_OTHER}.
const OsLocale& currentOsLocale();
// The locale list of the thread's innermost setter that names one, else the process's list;
// null when there is none.
plat::String currentLocalesText();

} // namespace loc
