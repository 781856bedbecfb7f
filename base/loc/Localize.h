// Localisation: texts shown to users are written as translation keys and looked up at run time
// in the message catalogues of the chosen locales.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "base/loc/TransMap.h"
#include "base/loc/Translation.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/DString.h"
#include "base/plat/String.h"
#include "base/plat/strutil.h"

namespace loc {

// One text of a built-in catalogue.
struct CatalogueRecord {
  const char* lang;
  const char* key;
  const char* text;
};

// Registers a built-in catalogue on the first call of its registration function; counter is
// that function's call counter. Records come language by language, keys ascending.
void registerCatalogue(int& counter, const CatalogueRecord* records, int count);

// The registry of every catalogue and the choice of the process's locales, which follows the
// Locale setting.
class Localize : public plat::ParameterChangedCallback {
public:
  // One text of a catalogue under its key; the key is owned when it was read from a file.
  struct Entry {
    Entry(const char* key_, bool ownsKey_, const char* text)
        : key(key_), ownsKey(ownsKey_), translation(text) {}
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    const char* key;
    bool ownsKey;
    Translation translation;
  };
  // A language's texts by key; map keys are the entries' own keys.
  using Catalogue = std::map<const char*, Entry, KeyLess>;

  static Localize& instance();
  ~Localize() override;
  // Chooses the process's locales again.
  void parameterChanged(plat::ConfigParameter* param, int priority) override;
  Localize(const Localize&) = delete;
  Localize& operator=(const Localize&) = delete;

  // Registers a built-in text; key and text are borrowed for the life of the process and text
  // must be valid UTF-8. A key the language holds already keeps its first text.
  void add(const char* lang, const char* key, const char* text);
  // Registers a copy of a text read from a catalogue file, replacing the language's text for key.
  void addCopy(const char* lang, const char* key, const char* text);

  // Start-up: follows the Locale setting from now on, then as setTranslationDirs.
  void init(const std::vector<plat::String>& dirs);
  // Opens path, the catalogue file of a translation directory dir, for reading: a descriptor, or
  // -1 when it is not to be read (missing, or refused with a logged line); throws as opening path
  // would otherwise.
  using OpenCatalogue = std::function<int(const char* dir, const char* path)>;
  // Catalogue files are looked for anew in dirs, opened by open (null: by their path); the
  // process's locales are chosen again.
  void setTranslationDirs(const std::vector<plat::String>& dirs, OpenCatalogue open = nullptr);
  // Chooses the process's locales from the Locale setting, else from the environment, and makes
  // the process map serve them.
  void updateProcessLocales();

  // The raw text of key + "_sing" or key + "_many" for the count n, by the first locale of the
  // current map that has it; missing: reported, and key is returned.
  const char* translatePlural(const char* key, int n, const char* file, int line);
  // The process's locales joined with ":"; null when none were chosen yet.
  plat::String localesText();

  // Makes map (null: the thread's current map) serve locales.
  void setLocales(const std::vector<plat::String>& locales, TransMap* map);
  // Rebuilds the entries of map (null: the current map) from its locales.
  void rebuildTransMap(TransMap* map);
  // Loads the catalogue files of the locales not loaded yet; true when a file was loaded.
  bool loadCatalogueFiles(const std::vector<plat::String>& locales);

  // The catalogue of that exact name, or null.
  Catalogue* findCatalogue(const char* name);

  std::map<plat::String, Catalogue, plat::StringLess> languages;
  std::vector<plat::String> locales;
  std::vector<plat::String> translationDirs;
  OpenCatalogue openCatalogue;
  plat::StringSet loadedLocales;

private:
  Localize() = default;
  Catalogue& catalogueFor(const char* lang);

  // The registration cache of add: the last language's name and catalogue, and the last entry.
  const char* lastLang = nullptr;
  Catalogue* lastCatalogue = nullptr;
  Catalogue::iterator lastEntry;
};

// The text for key in the calling thread's current map. With raw it keeps its placeholders for
// formatString; without, it is ready to show. A missing key is reported (file and line name the
// caller) and returned as itself.
const char* translate(const char* key, const char* file, int line, bool raw);
// As translate without the report; a missing key gives null.
const char* translateIfPresent(const char* key, bool raw);
// Logs "<what> for "<key>" (<file>:<line>)" as an error and returns key.
const char* reportLocError(const char* what, const char* key, const char* file, int line);
// "sing" or "many": the plural form of the locale's language for the count n.
const char* pluralSuffix(const char* locale, int n);
// plat::DString::wordWrap with display widths of the process's OS locale.
plat::DString& wordWrap(plat::DString& s, int width, int indent);

// Registers the "loc" catalogue once per process.
void registerLocMessages();

} // namespace loc

