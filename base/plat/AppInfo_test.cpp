/*
 * Checks unset values, the display name fallback and its translation against the static identity,
 * which stays set from one test to the next within a process. The unset cases therefore run in
 * death test children, and the other tests call set themselves before they read.
 */
#include "base/plat/AppInfo.h"

#include <gtest/gtest.h>

#include "base/loc/Localize.h"

namespace {

TEST(AppInfoDeathTest, UnsetValues) {
  // Each death test runs in a fresh child, before anything set the identity.
  EXPECT_DEATH(
      {
        if (os::AppInfo::isAppSet())
          abort();
        fprintf(stderr, "[%s]", os::AppInfo::getApp(true));
        os::AppInfo::getApp(false);
      },
      "\\[\\]Assertion 'emptyIfUnset \\|\\| app' failed at base/plat/AppInfo");
  EXPECT_DEATH(os::AppInfo::set(nullptr, "c", "p", nullptr, nullptr), "Assertion 'a' failed");
}

TEST(AppInfo, DisplayNameFallsBackToTheApplication) {
  os::AppInfo::set("qivagent-x11", "Tarnwick", "qiv", nullptr, nullptr);
  EXPECT_TRUE(os::AppInfo::isComplete());
  EXPECT_STREQ(os::AppInfo::getPathComp(), "qiv");
  EXPECT_STREQ(os::AppInfo::getDisplayName(), "qivagent-x11");
  // No test sets a group, so only the lenient form can be read without a failed assertion.
  EXPECT_STREQ(os::AppInfo::getGroup(true), "");

  const char* before = os::AppInfo::app.get();
  os::AppInfo::set("qivagent-x11", "Tarnwick", "qiv", nullptr, nullptr);
  // Compares the buffer address, not the text: a second copy would hold the same characters at
  // another place.
  EXPECT_EQ(os::AppInfo::app.get(), before) << "an equal text is not copied again";

  os::AppInfo::set("qivagent-x11", "Tarnwick", "qiv", "svr_display_name", nullptr);
  // This key has no translation, and translate then gives back the key itself.
  EXPECT_STREQ(os::AppInfo::getDisplayName(), "svr_display_name");
  os::AppInfo::setDisplayName("Qiv\xc2\xae Server");
  EXPECT_STREQ(os::AppInfo::getDisplayName(), "Qiv\xc2\xae Server");
  EXPECT_STREQ(os::AppInfo::getDisplayNameUnmarked(), "Qiv Server");
}

TEST(AppInfo, DisplayNameKeysAreTranslated) {
  loc::Localize::instance().add("en", "test_appinfo_display_name", "Qiv\xc2\xae Agent");
  loc::TransMap english;
  loc::Localize::instance().setLocales({plat::String("en")}, &english);
  os::AppInfo::set("qivagent-x11", "Tarnwick", "qiv", "test_appinfo_display_name", nullptr);
  EXPECT_STREQ(os::AppInfo::getDisplayName(), "Qiv\xc2\xae Agent");
  EXPECT_STREQ(os::AppInfo::getDisplayNameUnmarked(), "Qiv Agent");
}

} // namespace
