// Locale names (language[_COUNTRY or -COUNTRY][.codeset][@modifier]) and ":"-separated lists of
// them: parsing, normalising, the lookup expansion, LANGUAGE, and checking names against the C
// library's locales.
#pragma once

#include <vector>

#include "base/plat/String.h"

namespace loc {

enum Codeset { CS_OTHER = 0, CS_UTF8 = 1, CS_LATIN1 = 2, CS_ASCII = 3 };

// A locale name that the C library accepts, with the class of its character set.
struct OsLocale {
  plat::String name;
  int codeset = CS_OTHER;
};

// The parts of one locale name. country is null when no "_" or "-" follows the language, and
// may then be empty; codeset is set only when "." directly follows the language.
struct LocaleParts {
  explicit LocaleParts(const char* name);

  plat::String language;
  plat::String country;
  plat::String codeset;
};

// Appends the normalised names of a ":"-separated list. A language without a country takes
// prefCountry when it is prefLang, else its default country when it has one.
void parseLocaleList(const char* text, std::vector<plat::String>& out,
                     const char* prefLang = nullptr, const char* prefCountry = nullptr);
// "<lang><separator><country>", or the language alone; null for an empty language.
plat::String normaliseLocaleName(const char* lang, const char* country, const char* prefLang,
                                 const char* prefCountry, const char* separator);
// The usual country of a two-letter language ("de" gives "DE"), or null.
const char* defaultCountry(const char* lang);
// The lookup list: each name followed by its bare language when it has a country, then "en_US"
// and "en".
void expandLocales(const std::vector<plat::String>& in, std::vector<plat::String>& out);
// Puts the first locale (the list is never empty) in front of LANGUAGE unless it leads already.
void exportLanguageEnv(const std::vector<plat::String>& locales);
// Up to maxCount entries of a list reduced to letters (language, country) and, unless
// dropCodeset, a plain character-set name; null when no entry is left.
plat::String sanitiseLocaleList(const char* list, int maxCount, bool dropCodeset);

// Whether the C library supports name, preferring a UTF-8 variant of it; fills out. Names that
// are not made only of letters, digits and "_-.@+" are refused without asking the C library,
// since it would read them as file paths. Accepted names are cached.
bool checkOsLocale(const char* name, OsLocale& out);
// The first supported candidate, else "C".
bool chooseOsLocale(const std::vector<plat::String>& candidates, OsLocale& out);
// The character-set class of name, with its language and country (before "." or "@") and its
// modifier (after "@", null when none).
int probeCodeset(const char* name, plat::String& langCountry, plat::String& modifier);

// The OS locale of the environment's messages locale (read once per process) into out, and the
// locale candidates from LANGUAGE or from that name.
void environmentLocales(OsLocale& out, std::vector<plat::String>& candidates);
// The candidates of LANGUAGE, countries preferred from messagesLocale; false when none.
bool languageEnvLocales(const char* messagesLocale, std::vector<plat::String>& out);

} // namespace loc
