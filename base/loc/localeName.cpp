/*
 * Turns locale names and ":"-separated lists into normalised candidates and finds the C library
 * locale to use for them. LocaleParts splits a name, normaliseLocaleName adds a missing country,
 * and the list functions build on these two. checkOsLocale asks the C library through temporary
 * locale objects, prefers a UTF-8 variant and keeps accepted names in a cache guarded by a mutex.
 * environmentLocales joins both halves: it reads the messages locale once, checks it, and collects
 * candidates from LANGUAGE or from the name itself.
 */
#include "base/loc/localeName.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/loc/locLog.h"
#include "base/plat/DString.h"
#include "base/plat/strutil.h"
#include "base/plat/unix/Threading.h"
#include "base/plat/unix/osutil.h"

namespace loc {

namespace {

struct Suffix {
  const char* text;
  int codeset;
};

// Order matters: the first spelling that the C library accepts becomes the reported name, so
// "de_DE" is reported as "de_DE.UTF-8" where that is accepted.
const Suffix utf8Suffixes[] = {
    {"UTF-8", CS_UTF8}, {"utf-8", CS_UTF8}, {"UTF8", CS_UTF8}, {"utf8", CS_UTF8}};

const Suffix singleByteSuffixes[] = {
    {"ISO-8859-1", CS_LATIN1},  {"ISO8859-1", CS_LATIN1},  {"iso88591", CS_LATIN1},
    {"ISO-8859-15", CS_LATIN1}, {"ISO8859-15", CS_LATIN1}, {"US-ASCII", CS_ASCII}};

struct LangCountry {
  const char* lang;
  const char* country;
};

// Sorted by language for bisection.
const LangCountry defaultCountries[] = {
    {"af", "ZA"}, {"be", "BY"}, {"bg", "BG"}, {"ca", "ES"}, {"cs", "CZ"}, {"da", "DK"},
    {"de", "DE"}, {"dz", "BT"}, {"el", "GR"}, {"en", "US"}, {"es", "ES"}, {"et", "EE"},
    {"fa", "IR"}, {"fi", "FI"}, {"fo", "FO"}, {"fr", "FR"}, {"ga", "IE"}, {"gu", "IN"},
    {"he", "IL"}, {"hi", "IN"}, {"hr", "HR"}, {"hu", "HU"}, {"hy", "AM"}, {"is", "IS"},
    {"it", "IT"}, {"iu", "CA"}, {"ja", "JP"}, {"ka", "GE"}, {"ko", "KR"}, {"lt", "LT"},
    {"lv", "LV"}, {"mk", "MK"}, {"mr", "IN"}, {"mt", "MT"}, {"nb", "NO"}, {"ne", "NP"},
    {"nl", "NL"}, {"nn", "NO"}, {"pl", "PL"}, {"pt", "BR"}, {"ro", "RO"}, {"ru", "RU"},
    {"sk", "SK"}, {"sl", "SI"}, {"sr", "RS"}, {"sv", "SE"}, {"th", "TH"}, {"to", "TO"},
    {"tr", "TR"}, {"uk", "UA"}, {"ur", "PK"}, {"uz", "UZ"}, {"vi", "VN"}, {"zh", "CN"}};

// Names that checkOsLocale accepted, and what it found for them.
plat::Mutex& cacheMutex() {
  static plat::Mutex mutex;
  return mutex;
}

// Keyed by the name that was asked for, not by the variant found: "C" may lead to an entry named
// "C.UTF-8". Hold cacheMutex() for every access.
std::map<plat::String, OsLocale, plat::StringLess>& cache() {
  static std::map<plat::String, OsLocale, plat::StringLess> found;
  return found;
}

// Both exist before main, whatever the order in which other units first use them.
plat::Mutex& cacheMutexAtStartup = cacheMutex();

// The part of text before the first character of stops (all of it when there is none).
plat::String textBefore(const char* text, const char* stops) {
  return plat::String(text, static_cast<int>(strcspn(text, stops)));
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether text has 1 to 16 characters, each a letter or (with extra) a digit or one of extra.
bool isShortWord(const char* text, const char* extra) {
  int n = plat::strLen(text);
  if (n < 1 || n > 16)
    return false;
  for (const char* p = text; *p; ++p) {
    // Without extra, digits are refused too, so "d3" is no language; with "-_" as extra, "UTF-8"
    // passes as a character set.
    if (!isAsciiLetter(*p) && !(extra && (isAsciiDigit(*p) || strchr(extra, *p))))
      return false;
  }
  return true;
}

// The characters of locale names. Anything else, a '/' above all, would make the C library read
// the name as a path of its own choosing.
bool isPlainLocaleName(const char* name) {
  int n = plat::strLen(name);
  if (n < 1 || n > 255 || name[0] == '.')
    return false;
  for (const char* p = name; *p; ++p) {
    if (!isAsciiLetter(*p) && !isAsciiDigit(*p) && !strchr("_-.@+", *p))
      return false;
  }
  return true;
}

// Whether the C library has a locale of that name for the categories of mask.
bool osSupports(const char* name, int mask) {
  // newlocale builds a separate object, so the probe leaves the locale in use by the process
  // alone. The object must be freed again.
  locale_t probe = newlocale(mask, name, nullptr);
  if (!probe)
    return false;
  freelocale(probe);
  return true;
}

// The first entry of the table whose variant of langCountry the C library accepts.
bool probeSuffixes(const Suffix* table, int count, const char* langCountry, const char* modifier,
                   OsLocale& out) {
  // The modifier goes behind the character set: "de_DE" with "euro" is tried as
  // "de_DE.UTF-8@euro". When no entry fits, out stays as it was, and checkOsLocale relies on that
  // to keep the plain name.
  for (int i = 0; i < count; ++i) {
    char name[256] = "";
    plat::strBufAppendF(name, "%s.%s", langCountry, table[i].text);
    if (modifier)
      plat::strBufAppendF(name, "@%s", modifier);
    if (osSupports(name, LC_MESSAGES_MASK)) {
      out.name = name;
      out.codeset = table[i].codeset;
      return true;
    }
  }
  return false;
}

int classifyCodeset(const char* codeset) {
  // Folding case, "-" and "_" makes spellings comparable: "UTF-8" becomes "utf8", and
  // "ANSI_X3.4-1968" becomes "ansix3.41968", which the ASCII prefix test below matches.
  plat::String folded(codeset);
  folded.toLowerAscii();
  plat::strRemoveChars(folded.buf, "-_");
  const char* c = folded.str();
  if (strcmp(c, "utf8") == 0)
    return CS_UTF8;
  // A prefix test, so "iso885915" (Latin-9) falls into the Latin-1 class as well.
  if (plat::strStartsWith(c, "iso88591"))
    return CS_LATIN1;
  if (strstr(c, "ascii") || strcmp(c, "isoir6") == 0 || strcmp(c, "646") == 0 ||
      plat::strStartsWith(c, "iso646") || plat::strStartsWith(c, "ansix3.4"))
    return CS_ASCII;
  return CS_OTHER;
}

} // namespace

// Splits at the first of "_-.@": "sv-FI.UTF-8" gives language "sv" and country "FI", the country
// ending at the '.'. Parts that are not found stay null, which normaliseLocaleName tells apart
// from empty.
LocaleParts::LocaleParts(const char* name) {
  const char* text = name ? name : "";
  size_t langLen = strcspn(text, "_-.@");
  language = plat::String(text, static_cast<int>(langLen));
  const char* rest = text + langLen;
  if (*rest == '_' || *rest == '-')
    country = textBefore(rest + 1, ".@");
  else if (*rest == '.')
    codeset = textBefore(rest + 1, "@");
}

const char* defaultCountry(const char* lang) {
  int lo = 0;
  int hi = static_cast<int>(sizeof(defaultCountries) / sizeof(defaultCountries[0]));
  // Bisection over the half-open range [lo, hi). A new table row must keep the order of strCompare
  // or lookups will miss entries. Case counts: "DE" is not found.
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = plat::strCompare(defaultCountries[mid].lang, lang);
    if (c == 0)
      return defaultCountries[mid].country;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

plat::String normaliseLocaleName(const char* lang, const char* country, const char* prefLang,
                                 const char* prefCountry, const char* separator) {
  if (!lang || !*lang)
    return plat::String();
  // A null country asks for the preferred or default one, whereas an empty one, as in "de_", means
  // none is wanted and gives plain "de". With "de" and "AT" preferred, "de" becomes "de_AT" while
  // "en" still becomes "en_US".
  if (!country) {
    if (prefCountry && plat::strCompare(lang, prefLang) == 0)
      country = prefCountry;
    else
      country = defaultCountry(lang);
  }
  if (!country || !*country)
    return plat::String(lang);
  return plat::formatString("%s%s%s", lang, separator, country);
}

void parseLocaleList(const char* text, std::vector<plat::String>& out, const char* prefLang,
                     const char* prefCountry) {
  // The tokens are cut out of a private copy, so the caller's text stays intact.
  plat::String copy(text ? text : "");
  char* cursor = copy.buf;
  while (cursor) {
    char* entry = plat::nextToken(&cursor, ':', false);
    if (!*entry)
      continue;
    LocaleParts parts(entry);
    plat::String name = normaliseLocaleName(parts.language.get(), parts.country.get(), prefLang,
                                            prefCountry, "_");
    // An entry without a language, such as "_DE", has a null name and is dropped.
    if (!name.isNull())
      out.push_back(std::move(name));
  }
}

void expandLocales(const std::vector<plat::String>& in, std::vector<plat::String>& out) {
  // in and out must be different vectors, since appending to the one being walked would invalidate
  // the iteration. Duplicates are kept: a list that already holds "en_US" gets it again at the
  // end.
  for (const plat::String& name : in) {
    out.push_back(name);
    LocaleParts parts(name.get());
    if (!parts.country.isNull())
      out.push_back(parts.language);
  }
  out.emplace_back("en_US");
  out.emplace_back("en");
}

void exportLanguageEnv(const std::vector<plat::String>& locales) {
  if (locales.empty())
    return;
  const char* first = locales.front().str();
  const char* previous = getenv("LANGUAGE");
  if (previous) {
    // Just the first entry is compared, and as a whole: "de:fr" does not count as led by "de_DE"
    // and becomes "de_DE:de:fr".
    plat::String leading = textBefore(previous, ":");
    if (strcmp(leading.get(), first) == 0)
      return;
  }
  // The new value is complete before the variable is set, because previous points into the
  // environment that the call changes.
  plat::DString value;
  value.append(first);
  if (previous)
    value.append(":").append(previous);
  os::setEnv("LANGUAGE", value.str());
}

plat::String sanitiseLocaleList(const char* list, int maxCount, bool dropCodeset) {
  plat::String copy(list ? list : "");
  plat::DString result;
  int taken = 0;
  char* cursor = copy.buf;
  while (cursor && taken < maxCount) {
    LocaleParts parts(plat::nextToken(&cursor, ':', false));
    // A bad language drops the entry without using up maxCount. A bad country or character set
    // costs just that part: "de_$$" is kept as "de".
    if (!isShortWord(parts.language.get(), nullptr))
      continue;
    // Tests the count before raising it, so the colon is written from the second kept entry on.
    if (taken++)
      result.append(":");
    result.append(parts.language.get());
    if (isShortWord(parts.country.get(), nullptr))
      result.append("_").append(parts.country.get());
    if (!dropCodeset && isShortWord(parts.codeset.get(), "-_"))
      result.append(".").append(parts.codeset.get());
  }
  return taken ? plat::String::adopt(result.release()) : plat::String();
}

int probeCodeset(const char* name, plat::String& langCountry, plat::String& modifier) {
  const char* text = name ? name : "";
  // Both name parts are filled before the probe, so callers can build variants even of a name that
  // the C library refuses.
  langCountry = textBefore(text, ".@");
  const char* at = strchr(text, '@');
  modifier = at ? plat::String(at + 1) : plat::String();

  locale_t probe = newlocale(LC_CTYPE_MASK, text, nullptr);
  if (!probe)
    return CS_OTHER;
  // Copied before freelocale, since the returned string may belong to the locale object.
  plat::String codeset(nl_langinfo_l(CODESET, probe));
  freelocale(probe);
  // When the C library reports no character set, the one written in the name is used: the text
  // between '.' and '@'.
  if (codeset.isNull() || !*codeset.get()) {
    const char* dot = strchr(text, '.');
    codeset = dot ? textBefore(dot + 1, "@") : plat::String();
  }
  if (codeset.isNull())
    return CS_OTHER;
  return classifyCodeset(codeset.get());
}

bool checkOsLocale(const char* name, OsLocale& out) {
  if (!isPlainLocaleName(name))
    return false;
  {
    // The lock covers the lookup and later the insertion, but not the probing between them. Two
    // threads may thus probe the same name at once, and the later one overwrites the entry.
    // Refused names are not stored and are probed again on each call.
    std::lock_guard<plat::Mutex> hold(cacheMutex());
    auto it = cache().find(plat::String(name));
    if (it != cache().end()) {
      out = it->second;
      return true;
    }
  }
  plat::String langCountry;
  plat::String modifier;
  out.name = name;
  out.codeset = probeCodeset(name, langCountry, modifier);
  // The order of the tests is the preference: a name that is UTF-8 itself, then a UTF-8 variant,
  // then the name itself if it is Latin-1 or ASCII, and last a single-byte variant. So
  // "de_DE@euro" keeps its name where no UTF-8 variant exists. CS_OTHER also stands for a name the
  // library lacks, which can still succeed through a variant. On false, out may already hold the
  // refused name.
  if (out.codeset != CS_UTF8 &&
      !probeSuffixes(utf8Suffixes, 4, langCountry.get(), modifier.get(), out) &&
      out.codeset != CS_LATIN1 && out.codeset != CS_ASCII &&
      !probeSuffixes(singleByteSuffixes, 6, langCountry.get(), modifier.get(), out))
    return false;
  std::lock_guard<plat::Mutex> hold(cacheMutex());
  cache()[plat::String(name)] = out;
  return true;
}

bool chooseOsLocale(const std::vector<plat::String>& candidates, OsLocale& out) {
  for (const plat::String& candidate : candidates) {
    if (checkOsLocale(candidate.get(), out))
      return true;
    locLog.info("No OS support for locale \"%s\"", candidate.str());
  }
  // "C" takes the same path as other names, so the result may be its UTF-8 variant.
  return checkOsLocale("C", out);
}

bool languageEnvLocales(const char* messagesLocale, std::vector<plat::String>& out) {
  const char* language = getenv("LANGUAGE");
  if (!language || !*language)
    return false;
  LocaleParts parts(messagesLocale);
  parseLocaleList(language, out, parts.language.get(), parts.country.get());
  // Looks at the whole of out, so pass it in empty: entries from before would make a LANGUAGE of
  // "::", which has no names, count as found.
  return !out.empty();
}

namespace {

// The name setlocale(LC_MESSAGES, "") gives, read once; null when the environment names a
// locale that the system lacks.
const plat::String& environmentMessagesLocale() {
  static const plat::String name = [] {
    // Copied because a later setlocale call may overwrite the string that this one returns.
    plat::String saved(setlocale(LC_ALL, nullptr));
    // This switches the process's messages locale for a moment, and the line after puts the saved
    // one back. A failed call changes nothing, so there is nothing to restore then.
    plat::String found(setlocale(LC_MESSAGES, ""));
    if (!found.isNull())
      setlocale(LC_ALL, saved.get());
    return found;
  }();
  return name;
}

} // namespace

void environmentLocales(OsLocale& out, std::vector<plat::String>& candidates) {
  const char* name = environmentMessagesLocale().get();
  if (!name || !checkOsLocale(name, out))
    checkOsLocale("C", out);
  // A messages locale of exactly "C" ends the search before LANGUAGE is read and leaves candidates
  // untouched.
  if (name && strcmp(name, "C") == 0)
    return;
  // LANGUAGE wins over the name and is read even when name is null. Otherwise the bare name is the
  // candidate: "de_AT.UTF-8" gives "de_AT".
  if (languageEnvLocales(name, candidates))
    return;
  if (name)
    candidates.push_back(textBefore(name, ".@"));
}

} // namespace loc
