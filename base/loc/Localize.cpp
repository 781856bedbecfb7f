/*
 * Holds the registry of message catalogues and looks up translation keys for the calling thread.
 * Built-in texts enter through registerCatalogue and add, texts from files through addCopy;
 * setLocales then loads the files of the wanted locales and rebuilds a TransMap that points into
 * the catalogues. translate reads only that map, while translatePlural searches the catalogues
 * locale by locale, because the form of the key depends on the language. One mutex guards the
 * registry and the maps, but add and registerCatalogue do not take it, so they must run before
 * other threads use the registry.
 */
#include "base/loc/Localize.h"

#include <mutex>
#include <tuple>
#include <utility>

#include "base/loc/LocaleSetter.h"
#include "base/loc/catalogueFile.h"
#include "base/loc/locLog.h"
#include "base/loc/localeName.h"
#include "base/plat/Assertion.h"
#include "base/plat/unix/Threading.h"
#include "base/plat/utf8.h"

namespace loc {

namespace {

// Registered first, so that the objects below may already use its keys.
const bool locMessagesRegistered = (registerLocMessages(), true);

// Guards the registry and every translation map.
plat::Mutex& locLock() {
  static plat::Mutex mutex;
  return mutex;
}

} // namespace

plat::LogSrc locLog("Localize");

namespace {

// Makes the mutex exist during static initialisation instead of at some later first lock.
plat::Mutex& locLockAtStartup = locLock();

// A ":"-separated list of locale names; empty: the environment's.
plat::StringParameter localeParam("Locale", plat::LocDesc("loc_param_locale"), "");

// The locales text last logged by updateProcessLocales.
plat::String lastLoggedLocales;

// Order counts: "de:en" and "en:de" differ, since the earlier locale wins a lookup.
bool sameList(const std::vector<plat::String>& a, const std::vector<plat::String>& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (plat::strCompare(a[i].get(), b[i].get()) != 0)
      return false;
  }
  return true;
}

// The hint for inserting the key that follows it in ascending order.
template <typename Map>
typename Map::iterator after(Map& map, typename Map::iterator it) {
  // Stepping past end() is undefined, so end() is returned as it is; for an empty map it is also
  // the right hint.
  return it == map.end() ? it : std::next(it);
}

} // namespace

Localize::Entry::~Entry() {
  // Keys of built-in texts are borrowed and must not be freed; those made by strDup in addCopy
  // belong to the entry.
  if (ownsKey)
    delete[] key;
}

Localize& Localize::instance() {
  // Made on first call, so registrations can use it during static initialisation in whatever order
  // the units start.
  static Localize registry;
  return registry;
}

Localize::~Localize() = default;

Localize::Catalogue& Localize::catalogueFor(const char* lang) {
  return languages.try_emplace(plat::String(lang)).first->second;
}

Localize::Catalogue* Localize::findCatalogue(const char* name) {
  auto it = languages.find(plat::String(name));
  return it == languages.end() ? nullptr : &it->second;
}

// Relies on records grouped by language with ascending keys: the language is looked up once per
// group, and each key goes right behind the last one. Another order still gives a correct
// catalogue, only more slowly.
void Localize::add(const char* lang, const char* key, const char* text) {
  using plat::isValidUtf8;
  const char* str = text;
  PLAT_ASSERT_MSG(isValidUtf8(str), "Bad UTF-8 in %s", key);
  if (!lastCatalogue || plat::strCompare(lastLang, lang) != 0) {
    auto it = languages.try_emplace(plat::String(lang)).first;
    // Points to the map's own copy of the name, which stays in place as the map grows, so the
    // caller's lang need not outlive the call.
    lastLang = it->first.get();
    lastCatalogue = &it->second;
    lastEntry = lastCatalogue->end();
  }
  // When the key exists already nothing is inserted and the existing entry comes back, which still
  // serves as the next hint.
  lastEntry = lastCatalogue->emplace_hint(after(*lastCatalogue, lastEntry), std::piecewise_construct,
                                          std::forward_as_tuple(key),
                                          std::forward_as_tuple(key, false, text));
}

void Localize::addCopy(const char* lang, const char* key, const char* text) {
  std::lock_guard<plat::Mutex> hold(locLock());
  Catalogue& catalogue = catalogueFor(lang);
  auto it = catalogue.find(key);
  if (it == catalogue.end()) {
    // The key is copied only for a new entry, which then owns it; an existing entry keeps the key
    // it has.
    char* ownedKey = plat::strDup(key);
    it = catalogue
             .emplace(std::piecewise_construct, std::forward_as_tuple(ownedKey),
                      std::forward_as_tuple(ownedKey, true, ""))
             .first;
  }
  // Runs for new and existing entries alike. The Translation stays at its address, so maps that
  // point to it remain valid and serve the new text.
  it->second.translation.setCopy(text);
}

void Localize::init(const std::vector<plat::String>& dirs) {
  // This only lets later changes of the setting arrive; the first choice of locales is made by
  // setTranslationDirs.
  localeParam.addCallback(this);
  setTranslationDirs(dirs);
}

void Localize::parameterChanged(plat::ConfigParameter*, int) {
  updateProcessLocales();
}

void Localize::setTranslationDirs(const std::vector<plat::String>& dirs, OpenCatalogue open) {
  {
    std::lock_guard<plat::Mutex> hold(locLock());
    translationDirs = dirs;
    openCatalogue = std::move(open);
    // With the names forgotten, loadCatalogueFiles looks for every requested locale again. Texts
    // loaded earlier stay in the registry until a new file replaces them.
    loadedLocales.clear();
  }
  updateProcessLocales();
}

void Localize::updateProcessLocales() {
  plat::String setting(localeParam.getValue());
  bool fromSetting = *setting.str() != '\0';
  std::vector<plat::String> chosen;
  if (fromSetting)
    parseLocaleList(setting.get(), chosen);
  else
    initProcessOsLocale(chosen);
  // English comes last as the fallback, even after an empty list: LANG de_AT.UTF-8 without
  // LANGUAGE gives "de_AT:en_US".
  chosen.emplace_back("en_US");
  exportLanguageEnv(chosen);
  // Without a setting, initProcessOsLocale has already stored the OS locale from the environment,
  // and choosing again would override it.
  if (fromSetting)
    chooseProcessOsLocale(chosen);
  {
    std::lock_guard<plat::Mutex> hold(locLock());
    locales = chosen;
  }
  setLocales(chosen, &TransMap::processInstance());

  plat::String text = localesText();
  std::lock_guard<plat::Mutex> hold(locLock());
  // The line is logged only when the list differs from the last one logged, so repeated updates
  // stay quiet.
  if (lastLoggedLocales.isNull() || plat::strCompare(lastLoggedLocales.get(), text.get()) != 0) {
    locLog.info("Locales %s", text.str());
    lastLoggedLocales = text;
  }
}

plat::String Localize::localesText() {
  std::lock_guard<plat::Mutex> hold(locLock());
  if (locales.empty())
    return plat::String();
  plat::DString joined;
  for (const plat::String& name : locales) {
    if (joined.length())
      joined.append(":");
    joined.append(name.str());
  }
  return plat::String::adopt(joined.release());
}

void Localize::setLocales(const std::vector<plat::String>& requested, TransMap* map) {
  std::vector<plat::String> expanded;
  expandLocales(requested, expanded);
  // Files are loaded before the lists are compared, because a newly loaded catalogue calls for a
  // rebuild even when the map's locales are the same.
  bool loaded = loadCatalogueFiles(expanded);
  {
    std::lock_guard<plat::Mutex> hold(locLock());
    if (!map)
      map = TransMap::current();
    if (!loaded && sameList(expanded, map->locales))
      return;
    map->locales = std::move(expanded);
  }
  rebuildTransMap(map);
}

bool Localize::loadCatalogueFiles(const std::vector<plat::String>& names) {
  std::lock_guard<plat::Mutex> hold(locLock());
  bool loaded = false;
  for (const plat::String& name : names) {
    // A name counts as loaded even when no file turns up, so a missing catalogue is not searched
    // for on each call, only after setTranslationDirs clears the set.
    if (!loadedLocales.insert(name).second)
      continue;
    // The |= form calls every loader; || would skip the rest after the first success.
    loaded |= loadResourceCatalogue(name.get(), *this);
    for (const plat::String& dir : translationDirs)
      loaded |= loadDirCatalogue(dir.get(), name.get(), *this);
  }
  return loaded;
}

void Localize::rebuildTransMap(TransMap* map) {
  std::lock_guard<plat::Mutex> hold(locLock());
  if (!map)
    map = TransMap::current();
  // Entries of the former locales have to go first, since an existing key is never overwritten
  // below.
  map->entries.clear();
  locLog.verbose("Updating %s TransMap with locales:", map->isProcessMap() ? "process" : "thread");
  for (const plat::String& name : map->locales) {
    locLog.verbose(" %s", name.str());
    Catalogue* catalogue = findCatalogue(name.get());
    if (!catalogue)
      continue;
    auto hint = map->entries.begin();
    // Inserting leaves a key alone that is already there, so the first locale wins: for
    // "de_AT:en_US" the en_US text serves only keys still missing by then. The map holds pointers
    // to the catalogue's texts, not copies. Keys come in ascending order, so the place behind the
    // last one is a good hint.
    for (auto& [key, entry] : *catalogue)
      hint = after(map->entries, map->entries.emplace_hint(hint, entry.key, &entry.translation));
  }
}

const char* Localize::translatePlural(const char* key, int n, const char* file, int line) {
  std::lock_guard<plat::Mutex> hold(locLock());
  for (const plat::String& name : TransMap::current()->locales) {
    Catalogue* catalogue = findCatalogue(name.get());
    // The language alone, such as "de" for "de_AT", is tried only when the locale has no catalogue
    // at all. If it has one without the key, the search goes on with the next locale.
    if (!catalogue)
      catalogue = findCatalogue(LocaleParts(name.get()).language.get());
    if (!catalogue)
      continue;
    char built[256] = "";
    // The suffix is worked out anew for each locale: for n = 0, "fr" looks for key_sing and "en"
    // for key_many.
    plat::strBufAppendF(built, "%s_%s", key, pluralSuffix(name.get(), n));
    auto it = catalogue->find(built);
    if (it != catalogue->end())
      return it->second.translation.get(true, built);
  }
  return reportLocError("Missing plural translation", key, file, line);
}

const char* translate(const char* key, const char* file, int line, bool raw) {
  std::lock_guard<plat::Mutex> hold(locLock());
  Translation* found = TransMap::current()->find(key);
  if (!found)
    return reportLocError("Missing translation", key, file, line);
  return found->get(raw, key);
}

const char* translateIfPresent(const char* key, bool raw) {
  std::lock_guard<plat::Mutex> hold(locLock());
  Translation* found = TransMap::current()->find(key);
  return found ? found->get(raw, key) : nullptr;
}

// Returning the key lets a caller show it in place of the text. A null key is logged as "" and
// comes back as null; without a file the location is left out.
const char* reportLocError(const char* what, const char* key, const char* file, int line) {
  char text[4096] = "";
  plat::strBufAppendF(text, "%s for \"%s\"", what, key ? key : "");
  if (file)
    plat::strBufAppendF(text, " (%s:%d)", file, line);
  locLog.error("%s", text);
  return key;
}

const char* pluralSuffix(const char* locale, int n) {
  LocaleParts parts(locale);
  // A negative count turns into a huge one, so -1 gives "many" in every language, also where 0 and
  // 1 share the singular.
  unsigned count = static_cast<unsigned>(n);
  const char* lang = parts.language.str();
  const char* country = parts.country.str();
  if (plat::strLen(lang) == 2) {
    bool zeroOrOne = count <= 1;
    if (strcmp(lang, "fr") == 0)
      return zeroOrOne ? "sing" : "many";
    // Portuguese without a country is treated as Brazilian: 0 gives "sing" for "pt" and "pt_BR",
    // but "many" for "pt_PT".
    if (strcmp(lang, "pt") == 0 && (!*country || strcmp(country, "BR") == 0))
      return zeroOrOne ? "sing" : "many";
    // These languages do not distinguish the forms, so even a count of 1 uses the "many" text.
    if (strcmp(lang, "ja") == 0 || strcmp(lang, "ko") == 0 || strcmp(lang, "vi") == 0 ||
        strcmp(lang, "zh") == 0)
      return "many";
  }
  return count == 1 ? "sing" : "many";
}

plat::DString& wordWrap(plat::DString& s, int width, int indent) {
  // Display widths depend on the thread's C library locale, so the setter must live until the wrap
  // is done. It takes the OS locale of an enclosing setter if there is one, else the process's.
  LocaleSetter osLocale(nullptr);
  return s.wordWrap(width, indent);
}

void registerCatalogue(int& counter, const CatalogueRecord* records, int count) {
  // The test sees the value before the increment, so only the call that finds 0 registers the
  // records.
  if (counter++ != 0)
    return;
  Localize& registry = Localize::instance();
  for (int i = 0; i < count; ++i)
    registry.add(records[i].lang, records[i].key, records[i].text);
}

} // namespace loc
