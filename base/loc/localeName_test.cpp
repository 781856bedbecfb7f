/*
 * Checks the locale name functions from pure text work up to probes of the C library. The list
 * tests compare results joined with ":", and the LANGUAGE tests set the real environment variable.
 * The last three tests depend on the locales installed on the machine, such as de_DE, ru_RU,
 * sr_RS@latin and fr_CA, and fail where these are absent.
 */
#include "base/loc/localeName.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/SavedEnv.h"

namespace {

// The colon is left out while the result is still empty, so one name gives no separator.
std::string joined(const std::vector<plat::String>& names) {
  std::string out;
  for (const plat::String& n : names)
    out += (out.empty() ? "" : ":") + std::string(n.str());
  return out;
}

std::string parsed(const char* text, const char* prefLang = nullptr,
                   const char* prefCountry = nullptr) {
  std::vector<plat::String> out;
  loc::parseLocaleList(text, out, prefLang, prefCountry);
  return joined(out);
}

// "de" takes its country from the table or from the preference, "de_" keeps its empty country and
// stays bare, and "eo" has no table entry. "DE" stays alone because the lookup heeds case. Entries
// that begin with '_', '.' or '@' have no language and vanish.
TEST(LocaleName, ListsAreNormalisedWithDefaultCountries) {
  struct Case {
    const char* text;
    const char* prefLang;
    const char* prefCountry;
    const char* expected;
  };
  const Case cases[] = {
      {"de", nullptr, nullptr, "de_DE"},
      {"pt", nullptr, nullptr, "pt_BR"},
      {"sv-FI.UTF-8", nullptr, nullptr, "sv_FI"},
      {"fr-CA.ISO-8859-1@euro", nullptr, nullptr, "fr_CA"},
      {"eo", nullptr, nullptr, "eo"},
      {"DE", nullptr, nullptr, "DE"},
      {"de", "de", "AT", "de_AT"},
      {"de:en:fr_CA", "de", "AT", "de_AT:en_US:fr_CA"},
      {"::de::", nullptr, nullptr, "de_DE"},
      {"de_", nullptr, nullptr, "de"},
      {"de.UTF-8@x", nullptr, nullptr, "de_DE"},
      {"_DE:.utf8:@euro", nullptr, nullptr, ""},
      {"", nullptr, nullptr, ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parsed(c.text, c.prefLang, c.prefCountry), c.expected) << (c.text ? c.text : "null");
}

// "af" and "zh" are the first and last rows, so both ends of the bisection are reached; "" sorts
// before every row and must end in null.
TEST(LocaleName, DefaultCountryTableIsSearchable) {
  EXPECT_STREQ(loc::defaultCountry("af"), "ZA");
  EXPECT_STREQ(loc::defaultCountry("zh"), "CN");
  EXPECT_STREQ(loc::defaultCountry("nn"), "NO");
  EXPECT_EQ(loc::defaultCountry("xx"), nullptr);
  EXPECT_EQ(loc::defaultCountry(""), nullptr);
}

// "eo" has no country and so appears once, while the closing "en_US:en" is added although both are
// there already.
TEST(LocaleName, ExpansionAddsBareLanguagesAndEnglish) {
  std::vector<plat::String> in;
  in.emplace_back("de_DE");
  in.emplace_back("en_US");
  in.emplace_back("eo");
  std::vector<plat::String> out;
  loc::expandLocales(in, out);
  EXPECT_EQ(joined(out), "de_DE:de:en_US:en:eo:en_US:en");
}

// Only the first locale is exported; "en_US" never shows up. An empty but set LANGUAGE is kept
// behind the colon, which gives "de_DE:", unlike an unset one.
TEST(LocaleName, LanguageGetsTheChosenLocaleInFront) {
  testsupport::SavedEnv keep("LANGUAGE");
  struct Case {
    const char* before;  // null: unset
    const char* after;
  };
  const Case cases[] = {
      {"de:fr", "de_DE:de:fr"}, {nullptr, "de_DE"}, {"de_DE:fr", "de_DE:fr"}, {"", "de_DE:"}};
  std::vector<plat::String> locales;
  locales.emplace_back("de_DE");
  locales.emplace_back("en_US");
  for (const Case& c : cases) {
    if (c.before)
      setenv("LANGUAGE", c.before, 1);
    else
      unsetenv("LANGUAGE");
    loc::exportLanguageEnv(locales);
    EXPECT_STREQ(getenv("LANGUAGE"), c.after) << (c.before ? c.before : "unset");
  }
}

// "de" takes AT from the messages locale, "en" its default country, and "fr_CA" keeps its own. An
// empty LANGUAGE and one of nothing but colons both count as no candidates, the second after
// parsing has found no name.
TEST(LocaleName, LanguageCandidatesPreferTheMessagesCountry) {
  testsupport::SavedEnv keep("LANGUAGE");
  std::vector<plat::String> out;
  setenv("LANGUAGE", "de:en:fr_CA", 1);
  EXPECT_TRUE(loc::languageEnvLocales("de_AT.UTF-8", out));
  EXPECT_EQ(joined(out), "de_AT:en_US:fr_CA");
  out.clear();
  setenv("LANGUAGE", "", 1);
  EXPECT_FALSE(loc::languageEnvLocales("de_AT.UTF-8", out));
  setenv("LANGUAGE", "::", 1);
  EXPECT_FALSE(loc::languageEnvLocales(nullptr, out));
}

// "de_DE.UTF-8" loses its character set even when it may stay, because LocaleParts records one
// only directly after the language, as in "fr.UTF-8". The long word has 17 letters, one above the
// limit, and "d3" fails for its digit.
TEST(LocaleName, SanitisedListsKeepOnlyPlainNames) {
  struct Case {
    const char* list;
    int maxCount;
    bool dropCodeset;
    const char* expected;  // null: none left
  };
  const Case cases[] = {
      {"de_DE:fr.UTF-8:en", 5, false, "de_DE:fr.UTF-8:en"},
      {"de_DE:fr.UTF-8:en", 5, true, "de_DE:fr:en"},
      {"de_DE:fr:en", 2, false, "de_DE:fr"},
      {"de_DE.UTF-8", 5, false, "de_DE"},
      {"../x:d3:de_$$:fr.UTF 8", 5, false, "de:fr"},
      {"abcdefghijklmnopq:es", 5, false, "es"},
      {"1:2", 5, false, nullptr},
      {"", 5, false, nullptr},
  };
  for (const Case& c : cases) {
    plat::String s = loc::sanitiseLocaleList(c.list, c.maxCount, c.dropCodeset);
    if (c.expected)
      EXPECT_STREQ(s.get(), c.expected) << c.list;
    else
      EXPECT_TRUE(s.isNull()) << c.list;
  }
}

// "C" reports ASCII and so moves on to its UTF-8 variant, and KOI8-R gives way to UTF-8 in the
// same manner. The names with a '/' and the empty one are refused by the character check before
// the C library is asked.
TEST(LocaleName, OsLocalesPreferUtf8Variants) {
  struct Case {
    const char* name;
    bool supported;
    const char* osName;
    int codeset;
  };
  const Case cases[] = {
      {"de_DE", true, "de_DE.UTF-8", loc::CS_UTF8},
      {"de_DE.ISO-8859-1", true, "de_DE.UTF-8", loc::CS_UTF8},
      // No UTF-8 variant: the Latin-9 locale itself.
      {"de_DE@euro", true, "de_DE@euro", loc::CS_LATIN1},
      {"ru_RU.KOI8-R", true, "ru_RU.UTF-8", loc::CS_UTF8},
      {"C", true, "C.UTF-8", loc::CS_UTF8},
      {"xx_YY", false, nullptr, 0},
      {"/usr/lib/locale/de_DE.utf8", false, nullptr, 0},
      {"../de_DE", false, nullptr, 0},
      {"", false, nullptr, 0},
  };
  for (const Case& c : cases) {
    loc::OsLocale out;
    EXPECT_EQ(loc::checkOsLocale(c.name, out), c.supported) << c.name;
    if (c.supported) {
      EXPECT_STREQ(out.name.get(), c.osName) << c.name;
      EXPECT_EQ(out.codeset, c.codeset) << c.name;
    }
  }
}

// "sr_RS@latin" names no character set, so the class comes from what the C library reports.
// "xx_YY.UTF-8" is CS_OTHER despite its suffix, since the locale cannot be opened, yet its
// language and country are filled in.
TEST(LocaleName, CodesetsAreClassified) {
  plat::String langCountry;
  plat::String modifier;
  EXPECT_EQ(loc::probeCodeset("sr_RS@latin", langCountry, modifier), loc::CS_UTF8);
  EXPECT_STREQ(langCountry.get(), "sr_RS");
  EXPECT_STREQ(modifier.get(), "latin");
  EXPECT_EQ(loc::probeCodeset("de_DE@euro", langCountry, modifier), loc::CS_LATIN1);
  EXPECT_EQ(loc::probeCodeset("de_DE", langCountry, modifier), loc::CS_LATIN1);
  EXPECT_TRUE(modifier.isNull());
  EXPECT_EQ(loc::probeCodeset("C", langCountry, modifier), loc::CS_ASCII);
  EXPECT_EQ(loc::probeCodeset("ru_RU.KOI8-R", langCountry, modifier), loc::CS_OTHER);
  EXPECT_EQ(loc::probeCodeset("xx_YY.UTF-8", langCountry, modifier), loc::CS_OTHER);
  EXPECT_STREQ(langCountry.get(), "xx_YY");
}

TEST(LocaleName, ChoosingFallsBackToC) {
  std::vector<plat::String> candidates;
  candidates.emplace_back("xx_YY");
  candidates.emplace_back("fr_CA");
  loc::OsLocale out;
  EXPECT_TRUE(loc::chooseOsLocale(candidates, out));
  EXPECT_STREQ(out.name.get(), "fr_CA.UTF-8");
  // Leaves just the unsupported "xx_YY", so the loop runs out and the fallback is taken.
  candidates.erase(candidates.begin() + 1);
  EXPECT_TRUE(loc::chooseOsLocale(candidates, out));
  EXPECT_STREQ(out.name.get(), "C.UTF-8");
  // Probes never switch the process's own locale.
  EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
}

} // namespace
