/*
 * Runs the start-up steps in child processes and compares what they print with the text expected.
 * A child sets up its environment, calls one or more steps and prints the resulting paths,
 * defaults or texts; report() hands that output to the parent, so nothing a step leaves in the
 * environment, os::AppInfo or a static variable reaches the next case. What shows on disk, such as
 * folder modes and whether a planted file was opened, is checked by the parent. Many cases depend
 * on the uid: report() keeps root unless it is given another.
 */
#include "libs/product/init.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/loc/Localize.h"
#include "base/plat/AppInfo.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/Exception.h"
#include "base/plat/help.h"
#include "base/plat/unix/osutil.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/LogCapture.h"
#include "testsupport/OpenWatch.h"
#include "testsupport/TempDir.h"

namespace {

using testsupport::TempDir;

// Start-up changes the whole process, so every case runs in a child that reports on stdout.
std::string report(const std::function<int()>& body, uid_t uid = 0) {
  // A body returns 0 when it has done its work; any other code fails the test and shows the output
  // so far. The checks are EXPECT, as ASSERT cannot be used in a function that returns a value, so
  // the caller still gets the text to compare.
  std::string out;
  testsupport::ChildEnd end = testsupport::runCapturingStdout(body, out, uid);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << out;
  return out;
}

void setOrUnset(const char* name, const char* value) {
  // Null and "" are different inputs here: the first removes the variable, the second leaves it
  // set but empty.
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

std::string modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return "missing";
  // The mask leaves at most four octal digits, so eight bytes are enough; a private folder gives
  // "700".
  char text[8];
  snprintf(text, sizeof(text), "%o", st.st_mode & 07777);
  return text;
}

std::string defaultOf(const char* name) {
  // Reads the value stored at priority 0, where initLogging puts its defaults, whatever a higher
  // priority may hold.
  return plat::Configuration::global()->requireParam(name)->valueTextAt(0).str();
}

// A catalogue of English texts that gives the copyright line the text copyright.
std::string catalogue(const std::string& copyright) {
  // The text goes between the quotes as it is, so it must hold no quote or backslash.
  return "msgid \"product_copyright\"\nmsgstr \"" + copyright + "\"\n";
}

// The same entry last in a catalogue of some 300 KB, many times the read buffer.
std::string longCatalogue(const std::string& copyright) {
  std::string text;
  for (int i = 0; i < 4000; ++i)
    text += "msgid \"product_padding_" + std::to_string(i) + "\"\nmsgstr \"" +
            std::string(50, 'p') + "\"\n\n";
  // Being last, the entry is found only when the catalogue is read to its end, past the first
  // bufferful.
  return text + catalogue(copyright);
}

// Each row gives the two variables and the folders expected, relative to HOME. An empty variable
// counts as unset, and a configuration profile without a variable of its own follows the profile.
// In the last row the three control characters and the slash each become one '-', which gives
// "a----b".
TEST(ProductStartup, ProfileFolders) {
  struct Case {
    const char* profile;
    const char* configProfile;
    const char* profileDir;
    const char* configDir;
  } cases[] = {
      {nullptr, nullptr, ".qiv", ".qiv/config.d"},
      {"", "", ".qiv", ".qiv/config.d"},
      {"work/a", nullptr, ".qiv/profiles/work-a", ".qiv/profiles/work-a/config.d"},
      {"work", "shared", ".qiv/profiles/work", ".qiv/profiles/shared/config.d"},
      {"a\x01\x1f\x7f/b", nullptr, ".qiv/profiles/a----b", ".qiv/profiles/a----b/config.d"},
  };
  for (const Case& c : cases) {
    TempDir home;
    std::string out = report([&] {
      setenv("HOME", home.path().c_str(), 1);
      setOrUnset("QIV_PROFILE", c.profile);
      setOrUnset("QIV_CONFIG_PROFILE", c.configProfile);
      // Removed so that the value printed below can only come from initProfileDirs.
      unsetenv("QIV_PROFILE_DIR");
      os::AppInfo::set("qivtest", "Tarnwick", "qiv", nullptr, nullptr);
      initProfileDirs();
      printf("%s\n%s\n%s\n%s\n%s\n%s\n", os::AppInfo::userBaseDir.str(),
             os::AppInfo::profileDir.str(), os::AppInfo::configProfileDir.str(),
             os::AppInfo::userConfigDir.str(), os::AppInfo::userConfigFile.str(),
             getenv("QIV_PROFILE_DIR"));
      return 0;
    });
    std::string h = home.path() + "/";
    // Cuts the nine characters of "/config.d": ".qiv/profiles/shared/config.d" leaves
    // ".qiv/profiles/shared".
    std::string configProfile = std::string(c.configDir, strlen(c.configDir) - 9);
    EXPECT_EQ(out, h + ".qiv\n" + h + c.profileDir + "\n" + h + configProfile + "\n" + h +
                       c.configDir + "\n" + h + c.configDir + "/qivtest\n" + h + c.profileDir +
                       "\n")
        << c.profile;
    // The parent looks at the folders after the child has ended; they are real directories under
    // the temporary home.
    for (const char* dir : {".qiv", c.profileDir, c.configDir})
      EXPECT_EQ(modeOf(h + dir), "700") << dir;
  }
}

// Folders that already exist with wider modes are narrowed to 700, not just left alone.
TEST(ProductStartup, ProfileFoldersAreMadePrivateAndNeedHome) {
  TempDir home;
  mkdir((home / ".qiv").c_str(), 0755);
  mkdir((home / ".qiv/config.d").c_str(), 0775);
  report([&] {
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("QIV_PROFILE");
    unsetenv("QIV_CONFIG_PROFILE");
    os::AppInfo::set("qivtest", "Tarnwick", "qiv", nullptr, nullptr);
    initProfileDirs();
    // The base folder is made without its parents, so a HOME that does not exist must end in an
    // exception. Returning 1 when none comes fails the check of the exit code in report().
    setenv("HOME", (home / "missing").c_str(), 1);
    try {
      initProfileDirs();
      return 1;
    } catch (const plat::SystemException&) {
    }
    return 0;
  });
  EXPECT_EQ(modeOf(home / ".qiv"), "700");
  EXPECT_EQ(modeOf(home / ".qiv/config.d"), "700");
}

TEST(ProductStartup, IdentityAndHome) {
  struct passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  // Copied at once, because getpwuid returns a pointer to static storage that a later lookup may
  // overwrite.
  std::string rootHome = root->pw_dir;
  std::string program = os::getProgramPath();
  // The child runs as root, so the HOME set here is expected to give way to the home in root's
  // account entry. With a null name the application is called after the test executable and not
  // after argv0; the second call shows that a given name is taken as it is.
  std::string out = report([] {
    setenv("HOME", "/home/u", 1);
    initAppInfo("/some/argv0", nullptr, nullptr);
    printf("%s|%s|%s|%s|%s\n", os::AppInfo::getApp(), os::AppInfo::getCompany(),
           os::AppInfo::getPathComp(), getenv("HOME"), os::AppInfo::systemConfigDir.str());
    initAppInfo("/some/argv0", "qivserver-x11-serviced", "product_about_fmt");
    printf("%s|%s\n", os::AppInfo::getApp(), os::AppInfo::displayNameId);
    return 0;
  });
  EXPECT_EQ(out, program.substr(program.rfind('/') + 1) + "|Tarnwick|qiv|" + rootHome +
                     "|/etc/qiv\nqivserver-x11-serviced|product_about_fmt\n");
}

// Runs under the uid of nobody because root's HOME is replaced in any case; only another user
// shows what an unset HOME alone brings about.
TEST(ProductStartup, UnsetHomeComesFromTheAccount) {
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody)
    GTEST_SKIP() << "no account named nobody";
  std::string expected = std::string(nobody->pw_dir) + "\n";
  uid_t uid = nobody->pw_uid;
  EXPECT_EQ(report(
                [] {
                  unsetenv("HOME");
                  initAppInfo("qivtest", nullptr, nullptr);
                  printf("%s\n", getenv("HOME"));
                  return 0;
                },
                uid),
            expected);
}

TEST(ProductStartup, LoggingDefaultsDependOnRoot) {
  TempDir home;
  // The same body runs under both uids, so the difference in LogDir can come only from the uid.
  // initProfileDirs is not called, which leaves it to initLogging to export QIV_PROFILE_DIR from
  // HOME.
  auto body = [&] {
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("QIV_PROFILE_DIR");
    os::AppInfo::set("qivagent-x11", "Tarnwick", "qiv", nullptr, nullptr);
    initLogging(nullptr, nullptr, nullptr, false);
    printf("%s|%s|%s|%s\n", defaultOf("LogDir").c_str(), defaultOf("LogFile").c_str(),
           defaultOf("Log").c_str(), getenv("QIV_PROFILE_DIR"));
    return 0;
  };
  // LogDir still holds the variable's name, while the variable itself has the full path.
  EXPECT_EQ(report(body, testsupport::unusedUid),
            "$QIV_PROFILE_DIR|qivagent-x11.log|*:stderr:10|" + home.path() + "/.qiv\n");
  EXPECT_EQ(report(body), "/var/log|qivagent-x11.log|*:stderr:10|" + home.path() + "/.qiv\n");

  // Arguments that are not null replace all three defaults, and a QIV_PROFILE_DIR that is already
  // set stays as it was.
  EXPECT_EQ(report([] {
              setenv("QIV_PROFILE_DIR", "/kept", 1);
              os::AppInfo::set("qivagent-x11", "Tarnwick", "qiv", nullptr, nullptr);
              initLogging("*:ipc:200", "/logs", "agent.log", true);
              printf("%s|%s|%s|%s\n", defaultOf("LogDir").c_str(), defaultOf("LogFile").c_str(),
                     defaultOf("Log").c_str(), getenv("QIV_PROFILE_DIR"));
              return 0;
            }),
            "/logs|agent.log|*:ipc:200|/kept\n");
}

// True when text has no line over 79 columns except a single word.
bool wrappedAt79(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it then ends where the text does.
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    // A line without a space, such as a long address, has no place to break and is let through.
    if (line.size() > 79 && line.find(' ') != std::string::npos)
      return false;
    start = end + 1;
  }
  return true;
}

// The first child starts without version texts and gets the built-in "0.1" for both; the second
// sets them beforehand and must find them kept.
TEST(ProductStartup, VersionTexts) {
  std::string out = report([] {
    os::AppInfo::set("qivtest", "Tarnwick", "qiv", nullptr, nullptr);
    loc::Localize::instance().init({});
    plat::Configuration::global()->set("Locale", "en_US", 10);
    initVersionInfo(nullptr);
    const plat::VersionInfo& info = plat::versionInfo;
    std::string text = info.productInfo.str();
    printf("%s|%s\n", info.version.str(), info.buildVersion.str());
    // Only the 17 characters up to the bracket are compared, as the build date and time follow.
    // The second condition checks that a padded day has lost its extra space.
    printf("%d\n", strncmp(info.versionLine.str(), "qivtest 0.1 x64 (", 17) == 0 &&
                       !strstr(info.versionLine.str(), "  "));
    printf("%d\n", strncmp(info.osLine.str(), "OS: ", 4) == 0 &&
                       strstr(info.osLine.str(), os::getOsName().str()) != nullptr);
    // The build version "0.1" is cut at its first dot, so the documentation folder is "0". The
    // second digit shows that none of the three signs is left, the third that the lines are
    // wrapped.
    printf("%d%d%d\n", text.find("/docs/0/foss.html") != std::string::npos,
           text.find("\u00ae") == std::string::npos && text.find("\u00a9") == std::string::npos &&
               text.find("\u2122") == std::string::npos,
           wrappedAt79(text));
    printf("%d\n", text.find("Copyright (C) Tarnwick") != std::string::npos);
    // initVersionInfo is not called again: the German text can appear only if the change of Locale
    // itself rebuilt the product information.
    plat::Configuration::global()->set("Locale", "de", 10);
    printf("%d\n", strstr(info.productInfo.str(), "Alle Rechte vorbehalten") != nullptr);
    return 0;
  });
  EXPECT_EQ(out, "0.1|0.1\n1\n1\n111\n1\n1\n");

  EXPECT_EQ(report([] {
              os::AppInfo::set("qivtest", "Tarnwick", "qiv", nullptr, nullptr);
              plat::versionInfo.version = "8.5.2 (r30)";
              plat::versionInfo.buildVersion = "8.5.2.30";
              initVersionInfo(nullptr);
              initVersionInfo("other");
              printf("%d%d\n",
                     strstr(plat::versionInfo.productInfo.str(), "/docs/8/foss.html") != nullptr,
                     strncmp(plat::versionInfo.versionLine.str(), "qivtest 8.5.2 (r30) x64", 23) ==
                         0);
              return 0;
            }),
            "11\n");
}

// Run as root, the catalogue files of the system configuration folder are reached and judged as
// its configuration files are: one of another account, behind a link of another account (to a
// file only root may read), of mode 0666, or a FIFO (which is never opened, so it holds nothing
// up) is ignored with the same logged line. Root's own folder under its home is its own affair.
TEST(ProductStartup, AsRootCataloguesOfTheSystemFolderCountOnlyWhereRootAloneCanWrite) {
  // Changing owners needs root, and start-up judges the owners of these files only when it runs as
  // root.
  ASSERT_EQ(geteuid(), 0u);
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  std::string etc = dir / "etc";
  std::string file = etc + "/strings.en.po";
  std::string hidden = dir.write("hidden", catalogue("hidden"), 0600);
  // The text shown when no catalogue supplies one. The sign is still there because the child
  // prints the translation itself, not the product information in which it becomes "(C)".
  std::string builtIn = "Copyright \u00a9 Tarnwick Ltd. All rights reserved.";
  std::string notAFile = file + " is not a file of root that only root can write (replace it "
                                "with a new file: changing its mode does not shut out who "
                                "opened it)";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // Each catalogue carries a text of its own, so the line printed tells which file was read:
    // "planted" or "hidden" would mean that a refused one was obeyed.
    std::string shown;    // the copyright line that start-up shows
    std::string refusal;  // what the logged line names as refused, "" for none
  } cases[] = {
      {"root's tree", [&] { dir.write("etc/strings.en.po", catalogue("root's")); }, "root's", ""},
      {"root's tree, a long catalogue",
       [&] { dir.write("etc/strings.en.po", longCatalogue("root's")); }, "root's", ""},
      {"catalogue of mode 0666",
       [&] { dir.write("etc/strings.en.po", catalogue("planted"), 0666); }, builtIn, notAFile},
      {"folder of another account",
       [&] {
         dir.write("etc/strings.en.po", catalogue("planted"));
         ASSERT_EQ(chown(etc.c_str(), 65534, 65534), 0);
       },
       builtIn, etc + " is not a folder of root that only root can write"},
      {"link of another account to a file only root may read",
       [&] {
         ASSERT_EQ(symlink(hidden.c_str(), file.c_str()), 0);
         // Gives the link itself another owner; the file behind it stays root's, with mode 0600.
         ASSERT_EQ(lchown(file.c_str(), 65534, 65534), 0);
       },
       builtIn, notAFile},
      {"FIFO of another account",
       [&] {
         ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
         ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
       },
       builtIn, notAFile},
      {"missing system folder", [&] { rmdir(etc.c_str()); }, builtIn, ""},
      {"root's own folder under its home, writable by all",
       [&] { dir.write("home/.qiv/strings.en.po", catalogue("home"), 0666); }, "home", ""},
      {"root's own folder under its home, a long catalogue",
       [&] { dir.write("home/.qiv/strings.en.po", longCatalogue("home")); }, "home", ""},
  };
  for (const Case& c : cases) {
    // Both trees are built anew, so that no file or changed owner of one case carries over to the
    // next.
    std::filesystem::remove_all(etc);
    std::filesystem::remove_all(dir / "home");
    for (const char* sub : {"etc", "home", "home/.qiv"})
      mkdir((dir / sub).c_str(), 0755);
    c.prepare();
    struct stat st;
    // lstat sees a link as such. The cases that put nothing in the system folder have no file to
    // watch, and the check at the end of the loop is skipped for them.
    bool planted = lstat(file.c_str(), &st) == 0;
    // Set in the parent before the child starts, so that start-up cannot open the file unseen.
    testsupport::OpenWatch watch(file);
    std::string out = report([&] {
      alarm(30);  // a FIFO opened for reading would hold start-up until then
      testsupport::LogRouting routing("ConfigStore:testlog:100");
      initAppInfo("argv0", "qivtest", nullptr);
      // Has to follow initAppInfo, which sets this folder to /etc/qiv, and precede
      // initTranslationDirs, which reads both folders.
      os::AppInfo::systemConfigDir = etc.c_str();
      os::AppInfo::userBaseDir = (dir / "home/.qiv").c_str();
      plat::Configuration::global()->set("Locale", "en", 10);
      initTranslationDirs();
      printf("%s\n", loc::translate("product_copyright", __FILE__, __LINE__, false));
      // Only the lines about this test's folders: those about the folder beside the test
      // program depend on where it was built.
      std::set<std::string> logged;
      // A set, so a refusal that is logged more than once is printed once.
      for (const std::string& line : testsupport::testLog().linesOf("ConfigStore")) {
        if (line.find(dir.path()) != std::string::npos)
          logged.insert(line);
      }
      for (const std::string& line : logged)
        printf("%s\n", line.c_str());
      return 0;
    });
    std::string expected = c.shown + "\n";
    if (!c.refusal.empty())
      expected += "0|Ignoring configuration: " + c.refusal + "\n";
    EXPECT_EQ(out, expected) << c.name;
    if (planted) {
      // Both cases that show "root's" are meant to open the file; in the others it must be refused
      // without being opened.
      EXPECT_EQ(watch.opened(), c.shown == "root's") << c.name;
    }
  }
}

// A user's home with a configuration file the store reads and, when unreadable, one it cannot.
class ProductWithFiles : public ::testing::Test {
protected:
  ProductWithFiles() {
    for (const char* sub : {".qiv", ".qiv/config.d"})
      mkdir((home / sub).c_str(), 0700);
    home.write(".qiv/config.d/qivtest", "LogKeepDays=7\n");
    // The child runs as this uid and start-up sets the modes of these folders, so it has to own
    // them; the 0700 folders would also keep it out otherwise. The empty entry stands for the home
    // itself.
    for (const char* path : {"", "/.qiv", "/.qiv/config.d", "/.qiv/config.d/qivtest"}) {
      if (chown((home.path() + path).c_str(), testsupport::unusedUid, testsupport::unusedUid))
        ADD_FAILURE() << path;
    }
  }

  // Returns either the message of the exception or the value and priority of LogKeepDays followed
  // by the default of Log. Both ways end with code 0, so the caller decides which of them is
  // right.
  std::string run() {
    return report(
        [&] {
          setenv("HOME", home.path().c_str(), 1);
          unsetenv("QIV_PROFILE");
          unsetenv("QIV_CONFIG_PROFILE");
          try {
            // Configuration files are on and file logging is off; the profile folders are made by
            // default.
            initProduct("argv0", "qivtest", nullptr, nullptr, false, true);
          } catch (const plat::Exception& e) {
            printf("%s\n", e.message);
            return 0;
          }
          plat::ConfigParameter* keep = plat::Configuration::global()->requireParam("LogKeepDays");
          printf("%s@%d %s\n", keep->valueText().str(), keep->priority(),
                 defaultOf("Log").c_str());
          return 0;
        },
        testsupport::unusedUid);
  }

  TempDir home;
};

// The 7 comes from the user's file at priority 10, while the logging default set at priority 0 is
// still there beneath.
TEST_F(ProductWithFiles, ConfigurationFilesApplyAfterTheDefaults) {
  EXPECT_EQ(run(), "7@10 *:stderr:10\n");
}

TEST_F(ProductWithFiles, UnreadableFileStopsStartUp) {
  // Written after the fixture has handed its files over, so this one keeps the test process's
  // owner, and mode 0600 shuts the child out. It is applied before the readable qivtest file, so
  // loading stops at it.
  std::string common = home.write(".qiv/config.d/common", "LogKeepDays=3\n", 0600);
  std::string out = run();
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for the prefix; the system's own wording after it is left open.
  EXPECT_EQ(out.rfind("Error reading " + common + ": ", 0), 0u) << out;
}

} // namespace
