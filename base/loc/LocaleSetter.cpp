/*
 * Keeps one OS locale for the process behind a mutex and, for each thread, a chain of LocaleSetter
 * objects whose innermost one sits in a thread key. Constructing a setter puts it at the head of
 * the chain, settles its OS locale and switches the thread's C library locale; destroying it
 * undoes this, so setters must end in reverse order on the thread that made them. The process
 * locale is only stored here and handed out as a copy: a thread without a setter keeps the C
 * library locale it had.
 */
#include "base/loc/LocaleSetter.h"

#include <mutex>

#include "base/loc/Localize.h"
#include "base/loc/locLog.h"
#include "base/plat/Assertion.h"
#include "base/plat/unix/Threading.h"

namespace loc {

namespace {

const OsLocale& cLocale() {
  static const OsLocale c{plat::String("C"), CS_OTHER};
  return c;
}

plat::ThreadKey<LocaleSetter>& setterKey() {
  static plat::ThreadKey<LocaleSetter> key;
  return key;
}

plat::Mutex& processLocaleMutex() {
  static plat::Mutex mutex;
  return mutex;
}

OsLocale& processLocale() {
  static OsLocale process{plat::String("C"), CS_OTHER};
  return process;
}

// All of them exist before main, whatever the order in which other units first use them.
const bool madeAtStartup = (cLocale(), setterKey(), processLocaleMutex(), processLocale(), true);

// Name and codeset change under one lock, so processOsLocale cannot copy the name of one locale
// with the codeset of another.
void storeProcessLocale(const OsLocale& found) {
  std::lock_guard<plat::Mutex> hold(processLocaleMutex());
  OsLocale& process = processLocale();
  if (plat::strCompare(process.name.get(), found.name.get()) != 0)
    process.name = found.name;
  process.codeset = found.codeset;
}

} // namespace

// uselocale(nullptr) only asks for the current locale. When newlocale fails, createdLocale is null
// and the thread stays where it was.
UseLocale::UseLocale(const char* name)
    : previousLocale(uselocale(nullptr)), createdLocale(newlocale(LC_ALL_MASK, name, nullptr)) {
  if (createdLocale)
    uselocale(createdLocale);
}

UseLocale::~UseLocale() {
  // Switching back comes first, because a locale object must not be freed while the thread still
  // uses it.
  uselocale(previousLocale);
  if (createdLocale)
    freelocale(createdLocale);
}

// An empty list is stored as null, the mark by which the destructor and currentLocalesText
// recognise a setter that names no locales.
LocaleSetter::LocaleSetter(const char* locales)
    : os(cLocale()),
      requested(locales && *locales ? locales : nullptr),
      previous(setterKey().get()) {
  if (!requested.isNull())
    locLog.verbose("setting locale %s", requested.get());
  setterKey().set(this);
  if (!requested.isNull()) {
    std::vector<plat::String> parsed;
    parseLocaleList(requested.get(), parsed);
    chooseOsLocale(parsed, os);
    transMap = std::make_unique<TransMap>();
    Localize::instance().setLocales(parsed, transMap.get());
  } else if (previous) {
    os = previous->os;
  } else {
    // This is a snapshot: a later change of the process locale does not reach a setter that
    // already exists.
    os = processOsLocale();
  }
  useLocale = std::make_unique<UseLocale>(os.name.str());
}

LocaleSetter::~LocaleSetter() {
  LocaleSetter* thrInst = setterKey().get();
  // Fails when an inner setter still exists or another thread destroys this one; resetting the key
  // would then damage the chain.
  PLAT_ASSERT(thrInst == this);
  setterKey().set(previous);
  if (!requested.isNull())
    locLog.verbose("restoring locale");
  useLocale.reset();
  transMap.reset();
}

void initProcessOsLocale(std::vector<plat::String>& candidates) {
  OsLocale found;
  environmentLocales(found, candidates);
  storeProcessLocale(found);
}

void chooseProcessOsLocale(const std::vector<plat::String>& candidates) {
  OsLocale found;
  chooseOsLocale(candidates, found);
  storeProcessLocale(found);
}

OsLocale processOsLocale() {
  std::lock_guard<plat::Mutex> hold(processLocaleMutex());
  return processLocale();
}

// The reference may point into the innermost setter, so it must not be kept beyond that setter's
// scope.
const OsLocale& currentOsLocale() {
  LocaleSetter* setter = setterKey().get();
  if (setter && !setter->os.name.isNull())
    return setter->os;
  return cLocale();
}

plat::String currentLocalesText() {
  for (LocaleSetter* s = setterKey().get(); s; s = s->previous) {
    if (!s->requested.isNull())
      return s->requested;
  }
  return Localize::instance().localesText();
}

} // namespace loc
