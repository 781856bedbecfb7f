/*
 * Checks that nested LocaleSetter scopes switch and restore the thread's locale, and that the
 * process locale follows the environment variables. The nesting test expects the test process to
 * start in the C locale and needs de_DE.UTF-8 installed, since it asks the C library for the
 * codeset. Cases that change environment variables run in a child process, where a nonzero exit
 * code names the check that failed.
 */
#include "base/loc/LocaleSetter.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <cstdlib>
#include <cstring>

#include "base/loc/Localize.h"
#include "base/plat/platMessages.h"
#include "base/plat/utf8.h"
#include "testsupport/ForkedChild.h"

namespace {

using loc::LocaleSetter;

// nl_langinfo answers for the locale set by uselocale, so this shows the thread's real state, not
// what the setter has recorded.
const char* threadCodeset() {
  return nl_langinfo(CODESET);
}

TEST(LocaleSetter, NestedSettersApplyAndRestoreTheThreadLocale) {
  // This is the GNU C library's name for ASCII, the codeset of its C locale.
  ASSERT_STREQ(threadCodeset(), "ANSI_X3.4-1968");
  EXPECT_STREQ(loc::currentOsLocale().name.get(), "C");
  {
    LocaleSetter de("de_DE");
    EXPECT_STREQ(loc::currentOsLocale().name.get(), "de_DE.UTF-8");
    EXPECT_STREQ(threadCodeset(), "UTF-8");
    EXPECT_STREQ(loc::currentLocalesText().get(), "de_DE");
    {
      LocaleSetter inherit(nullptr);
      EXPECT_STREQ(loc::currentOsLocale().name.get(), "de_DE.UTF-8");
      EXPECT_STREQ(loc::currentLocalesText().get(), "de_DE");
      // Two wide characters of two columns each give 4. The inheriting setter must have kept the
      // UTF-8 locale for this.
      EXPECT_EQ(plat::utf8DisplayWidth("\xe6\x97\xa5\xe6\x9c\xac"), 4);
      {
        // The OS locale comes from the first entry and loses "@euro", while the list text is given
        // back exactly as written.
        LocaleSetter latin("fr_FR@euro:de");
        EXPECT_STREQ(loc::currentOsLocale().name.get(), "fr_FR.UTF-8");
        EXPECT_STREQ(loc::currentLocalesText().get(), "fr_FR@euro:de");
      }
      EXPECT_STREQ(loc::currentLocalesText().get(), "de_DE");
    }
    EXPECT_STREQ(loc::currentOsLocale().name.get(), "de_DE.UTF-8");
  }
  EXPECT_STREQ(loc::currentOsLocale().name.get(), "C");
  EXPECT_STREQ(threadCodeset(), "ANSI_X3.4-1968");
  // Back in the C locale the same two characters count one column each.
  EXPECT_EQ(plat::utf8DisplayWidth("\xe6\x97\xa5\xe6\x9c\xac"), 2);
}

TEST(LocaleSetter, UnsupportedLocalesGiveC) {
  LocaleSetter unknown("xx_YY");
  EXPECT_STREQ(loc::currentOsLocale().name.get(), "C.UTF-8");
}

// While inner exists the thread key points to it, so deleting outer trips the assertion.
// EXPECT_DEATH runs the block in a child, which keeps the broken chain away from the other tests.
TEST(LocaleSetterDeathTest, SettersAreStrictlyNested) {
  EXPECT_DEATH(
      {
        auto* outer = new LocaleSetter("de_DE");
        LocaleSetter inner("fr_FR");
        delete outer;
      },
      "thrInst == this");
}

// The environment's messages locale is read once per process, so each case runs in a child.
struct EnvCase {
  const char* lang;      // LANG, with LC_ALL and LC_MESSAGES unset
  const char* language;  // LANGUAGE; null: unset
  const char* candidates;
  const char* osLocale;
};

// LC_ALL and LC_MESSAGES take precedence over LANG, so both must be gone before LANG can decide.
// The result is 0 or the number of the failed check.
int checkEnvironment(const EnvCase& c) {
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", c.lang, 1);
  if (c.language)
    setenv("LANGUAGE", c.language, 1);
  else
    unsetenv("LANGUAGE");
  std::vector<plat::String> candidates;
  loc::initProcessOsLocale(candidates);
  std::string found;
  for (const plat::String& n : candidates)
    found += (found.empty() ? "" : ":") + std::string(n.str());
  if (found != c.candidates) {
    fprintf(stderr, "candidates %s\n", found.c_str());
    return 1;
  }
  if (strcmp(loc::processOsLocale().name.str(), c.osLocale) != 0) {
    fprintf(stderr, "OS locale %s\n", loc::processOsLocale().name.str());
    return 2;
  }
  // A null argument only queries. The process-wide C locale must still be "C", because the chosen
  // locale is merely stored.
  return strcmp(setlocale(LC_ALL, nullptr), "C") == 0 ? 0 : 3;
}

TEST(LocaleSetter, TheEnvironmentGivesTheProcessLocales) {
  // In the second row the bare "de" and "en" gain a country: de_AT and en_US. LANG "C" makes
  // LANGUAGE count for nothing, so no candidates remain. "@euro" is dropped from the candidate but
  // stays in the OS locale's name.
  const EnvCase cases[] = {
      {"de_AT.UTF-8", nullptr, "de_AT", "de_AT.UTF-8"},
      {"de_AT.UTF-8", "de:en:fr_CA", "de_AT:en_US:fr_CA", "de_AT.UTF-8"},
      {"C", "de", "", "C.UTF-8"},
      {"xx_YY.UTF-8", nullptr, "", "C.UTF-8"},
      {"de_DE@euro", nullptr, "de_DE", "de_DE@euro"},
  };
  for (const EnvCase& c : cases) {
    testsupport::ChildEnd end = testsupport::runInChild([&] { return checkEnvironment(c); });
    EXPECT_TRUE(end.exited && end.code == 0) << c.lang << " code " << end.code;
  }
}

TEST(LocaleSetter, ProcessLocalesFollowTheEnvironment) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    plat::registerPlatMessages();
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANGUAGE");
    setenv("LANG", "de_AT.UTF-8", 1);
    // Reads the environment, so the variables above have to be set before it.
    loc::Localize::instance().init({});
    if (strcmp(loc::Localize::instance().localesText().str(), "de_AT:en_US") != 0)
      return 1;
    // LANGUAGE was unset above, so this value was exported by init; the en_US added as a fallback
    // is not part of it.
    if (strcmp(getenv("LANGUAGE"), "de_AT") != 0)
      return 2;
    if (strcmp(loc::translate("plat_usage_label", nullptr, 0, false), "Nutzung:") != 0)
      return 3;
    // Display widths of the wrap follow the process's OS locale: two wide characters per word.
    plat::DString text;
    text.append("\xe6\x97\xa5\xe6\x9c\xac \xe6\x97\xa5\xe6\x9c\xac");
    // Each word takes 4 columns, so both with the blank need 9 and must break at 5. Counted as one
    // column per character they would need only 2 + 1 + 2 = 5.
    loc::wordWrap(text, 5, 0);
    return strchr(text.str(), '\n') ? 0 : 4;
  });
  EXPECT_TRUE(end.exited && end.code == 0) << end.code;
}

} // namespace
