/*
 * Exercises the path from catalogue to caller: texts go into the registry per language, setLocales
 * merges them into a map for a locale list, and the translate functions read the calling thread's
 * current map or else the process map. The registry outlives each test, so added keys carry a
 * test_ prefix and tests that depend on the process map set or empty it themselves. ThreadLocales
 * keeps most tests independent of the process map by putting a map of their own in front of it.
 */
#include "base/loc/Localize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/loc/LocaleSetter.h"
#include "base/plat/Configuration.h"
#include "base/plat/platMessages.h"
#include "testsupport/LogCapture.h"
#include "testsupport/SavedEnv.h"

namespace {

using loc::Localize;
using loc::TransMap;

std::vector<plat::String> list(std::initializer_list<const char*> names) {
  std::vector<plat::String> out;
  for (const char* n : names)
    out.emplace_back(n);
  return out;
}

// A thread map serving locales for the length of a test.
struct ThreadLocales {
  // By the time the body runs, the map member has been constructed and is already the thread's
  // current map; setLocales only fills it. Objects of this type must therefore go out of scope in
  // reverse order of creation.
  explicit ThreadLocales(std::initializer_list<const char*> names) {
    Localize::instance().setLocales(list(names), &map);
  }
  TransMap map;
};

// The language must have a catalogue, since the result of findCatalogue is dereferenced unchecked.
// Keys keep the catalogue's iteration order, so comparing two results compares order as well as
// names.
std::vector<std::string> keysWithPrefix(const char* lang, const char* prefix) {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : *Localize::instance().findCatalogue(lang)) {
    if (strncmp(key, prefix, strlen(prefix)) == 0)
      keys.emplace_back(key);
  }
  return keys;
}

TEST(Localize, BuiltInCataloguesHoldEveryKeyInFiveLanguages) {
  plat::registerPlatMessages();
  // Registering again must add nothing, or the exact counts below would be off.
  plat::registerPlatMessages();
  for (const char* lang : {"de", "en", "es", "fr", "pt"}) {
    // ASSERT rather than EXPECT: keysWithPrefix would dereference the null pointer if the test
    // went on.
    ASSERT_NE(Localize::instance().findCatalogue(lang), nullptr) << lang;
    EXPECT_EQ(keysWithPrefix(lang, "plat_").size(), 19u) << lang;
    EXPECT_EQ(keysWithPrefix(lang, "loc_").size(), 27u) << lang;
    EXPECT_EQ(keysWithPrefix(lang, "plat_"), keysWithPrefix("en", "plat_")) << lang;
    EXPECT_EQ(keysWithPrefix(lang, "loc_"), keysWithPrefix("en", "loc_")) << lang;
  }
  ThreadLocales en({"en_US"});
  const char* usage = loc::translate("plat_configuration_param_usage", __FILE__, __LINE__, false);
  // The usage text spans several lines, and its line breaks and double blank must survive the
  // formatted lookup.
  EXPECT_EQ(std::count(usage, usage + strlen(usage), '\n'), 3);
  EXPECT_NE(strstr(usage, "case-insensitive.  Valid"), nullptr);
}

TEST(Localize, LocaleSetterChoosesTheLanguageOfItsThread) {
  plat::registerPlatMessages();
  struct Case {
    const char* locales;
    const char* expected;
  };
  // The locale string may list several names separated by colons. Nothing is found for sv, so
  // "sv:es" moves on to Spanish, while sv_SE and eo on their own end in English.
  const Case cases[] = {{"fr_FR", "Syntaxe :"}, {"pt_BR", "Uso:"}, {"de", "Nutzung:"},
                        {"sv_SE", "Usage:"},     {"eo", "Usage:"},  {"sv:es", "Uso:"}};
  for (const Case& c : cases) {
    loc::LocaleSetter setter(c.locales);
    EXPECT_STREQ(loc::translate("plat_usage_label", __FILE__, __LINE__, false), c.expected)
        << c.locales;
  }
}

TEST(Localize, EarlierLocalesWinAndEnglishIsTheLastResort) {
  Localize& registry = Localize::instance();
  registry.add("en", "test_merge_a", "en a");
  registry.add("en", "test_merge_b", "en b");
  registry.add("en", "test_merge_c", "en c");
  registry.add("fr", "test_merge_a", "fr a");
  registry.add("fr", "test_merge_b", "fr b");
  // Registered under the full locale name, so it competes with the "fr" text of the same key.
  registry.addCopy("fr_FR", "test_merge_a", "fr_FR a");
  registry.add("de", "test_merge_b", "de b");

  ThreadLocales fr({"fr_FR", "de_DE"});
  // The map holds more locales than the two given, because lookups also reach the bare languages
  // fr and de and finally English.
  EXPECT_EQ(fr.map.locales.size(), 6u);
  EXPECT_STREQ(loc::translate("test_merge_a", __FILE__, __LINE__, false), "fr_FR a");
  // fr_FR has no text for this key, so the search goes to fr, which still comes before de_DE and
  // de.
  EXPECT_STREQ(loc::translate("test_merge_b", __FILE__, __LINE__, false), "fr b");
  EXPECT_STREQ(loc::translate("test_merge_c", __FILE__, __LINE__, false), "en c");
  {
    // The inner map hides the outer one and reverses the order. German has no test_merge_a, so the
    // French text still wins there, but test_merge_b now comes from de.
    ThreadLocales de({"de_DE", "fr_FR"});
    EXPECT_STREQ(loc::translate("test_merge_a", __FILE__, __LINE__, false), "fr_FR a");
    EXPECT_STREQ(loc::translate("test_merge_b", __FILE__, __LINE__, false), "de b");
  }
  // The inner map is gone: the outer one serves again.
  EXPECT_STREQ(loc::translate("test_merge_b", __FILE__, __LINE__, false), "fr b");
  EXPECT_STREQ(loc::translate("test_merge_missing", __FILE__, __LINE__, false),
               "test_merge_missing");
  // A missing key gives the key itself from translate but null from translateIfPresent, which lets
  // a caller tell the two apart.
  EXPECT_EQ(loc::translateIfPresent("test_merge_missing", false), nullptr);
}

TEST(Localize, MissingKeysAreLoggedAndShownAsThemselves) {
  ThreadLocales en({"en"});
  // At level 0 the capture receives error lines, whose recorded form starts with "0|".
  testsupport::LogRouting routing("Localize:testlog:0");
  EXPECT_STREQ(loc::translate("test_missing_key", "base/x/Caller.cpp", 42, false),
               "test_missing_key");
  EXPECT_STREQ(loc::translateIfPresent("test_missing_key", false), nullptr);
  EXPECT_STREQ(Localize::instance().translatePlural("test_missing_plural", 3, nullptr, 0),
               "test_missing_plural");
  // Three lookups failed but only two lines are expected: translateIfPresent treats a missing key
  // as a normal answer and logs nothing. The file and line in the first message are those passed
  // by the caller.
  EXPECT_EQ(testsupport::testLog().linesOf("Localize"),
            (std::vector<std::string>{
                "0|Missing translation for \"test_missing_key\" (base/x/Caller.cpp:42)",
                "0|Missing plural translation for \"test_missing_plural\""}));
}

TEST(Localize, AddKeepsTheFirstTextAndAddCopyReplaces) {
  Localize& registry = Localize::instance();
  registry.add("en", "test_add_first", "first");
  registry.add("en", "test_add_first", "second");
  ThreadLocales en({"en"});
  EXPECT_STREQ(loc::translateIfPresent("test_add_first", true), "first");

  registry.addCopy("en", "test_add_copy", "copy one");
  // The buffer is altered after the call to show that addCopy keeps its own copy of the text and
  // not the pointer.
  std::string changing = "copy two";
  registry.addCopy("en", "test_add_copy", changing.c_str());
  changing = "changed afterwards";
  // The map was merged before test_add_copy existed, so it has to be rebuilt to see the key.
  registry.rebuildTransMap(&en.map);
  EXPECT_STREQ(loc::translateIfPresent("test_add_copy", true), "copy two");
}

TEST(Localize, AFormattedTextIsConvertedOnce) {
  Localize::instance().add("en", "test_percent", "50%% done");
  ThreadLocales en({"en"});
  const char* first = loc::translate("test_percent", __FILE__, __LINE__, false);
  EXPECT_STREQ(first, "50% done");
  // Compares pointers, not characters. The first call stored "50% done" in place of "50%% done";
  // converting that again would take the lone % for the start of a placeholder.
  EXPECT_EQ(loc::translate("test_percent", __FILE__, __LINE__, false), first);
}

TEST(LocalizeDeathTest, OneTextIsNeverBothRawAndFormatted) {
  Localize::instance().add("en", "test_both_ways", "text");
  // The statement runs in a child process, so neither its map nor the recorded form of the text
  // reaches the other tests. The first lookup sets the state to TR_FORMATTED; the second asks with
  // raw true, and true == (state == TR_RAW) is then false.
  EXPECT_DEATH(
      {
        ThreadLocales en({"en"});
        loc::translate("test_both_ways", __FILE__, __LINE__, false);
        loc::translate("test_both_ways", __FILE__, __LINE__, true);
      },
      "\\(raw == \\(state == TR_RAW\\)\\).*Can't use same string as both raw and formatted - "
      "test_both_ways");
}

TEST(LocalizeDeathTest, BuiltInTextsMustBeUtf8) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  EXPECT_DEATH(Localize::instance().add("en", "test_bad_utf8", "\xff"),
               "isValidUtf8\\(str\\).*Bad UTF-8 in test_bad_utf8");
}

TEST(LocalizeDeathTest, ThreadMapsAreStrictlyNested) {
  // Creating inner made it the thread's current map, so the destructor of outer finds inner under
  // the thread key instead of itself.
  EXPECT_DEATH(
      {
        auto* outer = new TransMap;
        TransMap inner;
        delete outer;
      },
      "thrInst == this");
}

TEST(Localize, TheSameLocalesAgainLeaveTheMapAlone) {
  ThreadLocales fr({"fr_FR"});
  static loc::Translation marker("marker");
  // An entry put in by hand reveals a rebuild: it survives as long as the map is left alone and is
  // gone once the entries are merged anew.
  fr.map.entries["test_marker"] = &marker;
  Localize::instance().setLocales(list({"fr_FR"}), &fr.map);
  EXPECT_EQ(fr.map.find("test_marker"), &marker);
  Localize::instance().setLocales(list({"fr_CA"}), &fr.map);
  EXPECT_EQ(fr.map.find("test_marker"), nullptr);
}

TEST(Localize, TheLocaleSettingChoosesTheProcessLocales) {
  plat::registerPlatMessages();
  testsupport::SavedEnv language("LANGUAGE");
  plat::Configuration* config = plat::Configuration::global();
  Localize& registry = Localize::instance();
  registry.init({});
  // Cleared first, so that the value checked below comes from the setting.
  unsetenv("LANGUAGE");
  testsupport::LogRouting routing("Localize:testlog:30");

  ASSERT_TRUE(config->set("Locale", "fr_FR", 10));
  EXPECT_STREQ(registry.localesText().get(), "fr_FR:en_US");
  // LANGUAGE receives the setting as given, while the registry's own list has en_US appended.
  EXPECT_STREQ(getenv("LANGUAGE"), "fr_FR");
  EXPECT_STREQ(loc::processOsLocale().name.get(), "fr_FR.UTF-8");
  EXPECT_STREQ(loc::translate("plat_usage_label", nullptr, 0, false), "Syntaxe :");
  // The test relies on a system that has the French locale; otherwise a "No OS support" line would
  // precede this one.
  EXPECT_EQ(testsupport::testLog().linesOf("Localize"),
            std::vector<std::string>{"30|Locales fr_FR:en_US"});

  // The same value again: no new line, and the map is not rebuilt.
  static loc::Translation marker("marker");
  // Same trick as with the thread map. The marker is static because the process map outlives this
  // test.
  TransMap::processInstance().entries["test_process_marker"] = &marker;
  ASSERT_TRUE(config->set("Locale", "fr_FR", 30));
  EXPECT_EQ(TransMap::processInstance().find("test_process_marker"), &marker);
  EXPECT_EQ(testsupport::testLog().linesOf("Localize").size(), 1u);

  // Names the system lacks, or that are no locale names at all, end in the C locale.
  testsupport::testLog().lines.clear();
  ASSERT_TRUE(config->set("Locale", "xx_YY:/etc/x", 30));
  // Names without system support stay in the list used for lookups; only the choice of the system
  // locale passes over them.
  EXPECT_STREQ(registry.localesText().get(), "xx_YY:/etc/x:en_US");
  EXPECT_STREQ(loc::processOsLocale().name.get(), "en_US.UTF-8");
  EXPECT_EQ(testsupport::testLog().linesOf("Localize"),
            (std::vector<std::string>{"30|No OS support for locale \"xx_YY\"",
                                      "30|No OS support for locale \"/etc/x\"",
                                      "30|Locales xx_YY:/etc/x:en_US"}));
  EXPECT_STREQ(loc::translate("plat_usage_label", nullptr, 0, false), "Usage:");

  // Resetting the parameter must take effect at once, just as setting it does, and takes the odd
  // locale names out of the process's list.
  config->getParam("Locale", false)->reset(true);
  EXPECT_STRNE(registry.localesText().get(), "xx_YY:/etc/x:en_US");
}

TEST(Localize, ThreadMapsServeOnlyTheirThread) {
  plat::registerPlatMessages();
  // The other thread has no map of its own and falls back to the process map. Emptied here, that
  // map cannot answer with texts left by an earlier test.
  TransMap::processInstance().entries.clear();
  TransMap::processInstance().locales.clear();
  ThreadLocales fr({"fr"});
  const char* elsewhere = nullptr;
  std::thread other([&] { elsewhere = loc::translate("plat_usage_label", nullptr, 0, false); });
  // Joining before elsewhere is read makes the other thread's write visible and complete.
  other.join();
  EXPECT_STREQ(elsewhere, "plat_usage_label");
  EXPECT_STREQ(loc::translate("plat_usage_label", nullptr, 0, false), "Syntaxe :");
}

TEST(Localize, PluralFormsFollowEachLanguage) {
  struct Case {
    const char* locale;
    int n;
    const char* expected;
  };
  // French and Portuguese count 0 as singular, but pt_PT does not. Japanese takes the plural form
  // even for 1, and -1 is plural also where 0 is singular.
  const Case cases[] = {
      {"fr", 0, "sing"},    {"fr_CA", 1, "sing"}, {"fr", 2, "many"},    {"en", 0, "many"},
      {"en_US", 1, "sing"}, {"de", 2, "many"},    {"pt", 0, "sing"},    {"pt_BR", 0, "sing"},
      {"pt_PT", 0, "many"}, {"pt_PT", 1, "sing"}, {"ja", 1, "many"},    {"zh_CN", 0, "many"},
      {"fr", -1, "many"},   {"pt_BR", -1, "many"}, {"en", -1, "many"},  {"eng", 0, "many"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(loc::pluralSuffix(c.locale, c.n), c.expected) << c.locale << " " << c.n;
}

TEST(Localize, PluralLookupUsesTheRuleOfTheLocaleThatHasTheKey) {
  Localize& registry = Localize::instance();
  registry.add("en", "test_files_many", "%D files");
  registry.add("en", "test_files_sing", "%D file");
  registry.add("fr", "test_files_many", "%D fichiers");
  registry.add("fr", "test_files_sing", "%D fichier");
  {
    ThreadLocales fr({"fr_FR"});
    // The suffix for the number is joined to the key: 0 is singular in French, so test_files_sing
    // is looked up. The %D comes back unconverted.
    EXPECT_STREQ(registry.translatePlural("test_files", 0, nullptr, 0), "%D fichier");
    EXPECT_STREQ(registry.translatePlural("test_files", 2, nullptr, 0), "%D fichiers");
  }
  {
    ThreadLocales de({"de_DE"});
    // German has no such key, so the English texts serve and the English rule applies: 0 takes
    // test_files_many, 1 takes test_files_sing.
    EXPECT_STREQ(registry.translatePlural("test_files", 0, nullptr, 0), "%D files");
    EXPECT_STREQ(registry.translatePlural("test_files", 1, nullptr, 0), "%D file");
    EXPECT_STREQ(registry.translatePlural("test_nothing", 1, nullptr, 0), "test_nothing");
  }
}

} // namespace
