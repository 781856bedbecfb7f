/*
 * Runs the layered store against real files in a temporary tree and checks which files it lists,
 * which layer wins, what it skips, refuses or fails on, and how it edits the user's file. The
 * fixture points the process-wide os::AppInfo folders into that tree before a test builds its
 * ConfigStoreFile, because the constructor takes its paths from there. A test then writes files,
 * loads them into a registry and looks at the value, and often the priority, of the parameter
 * Level. The unreadable file is tried in a child under another uid, while the ownership checks
 * need the test process itself to be root.
 */
#include "libs/product/ConfigStore.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/plat/AppInfo.h"
#include "base/plat/Exception.h"
#include "base/plat/unix/osutil.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/LogCapture.h"
#include "testsupport/OpenWatch.h"
#include "testsupport/TempDir.h"

namespace twutil {
namespace {

using testsupport::TempDir;

// Copies into std::string so that one comparison covers the whole list, order included.
std::vector<std::string> texts(const std::vector<plat::String>& list) {
  std::vector<std::string> out;
  for (const plat::String& s : list)
    out.push_back(s.str());
  return out;
}

// A system directory and a configuration profile under one temporary folder, the identity of a
// test application, and a registry with one parameter that the files set.
class ConfigStoreTest : public ::testing::Test {
protected:
  ConfigStoreTest() {
    os::AppInfo::set("qivtest", "Tarnwick", "qiv", nullptr, nullptr);
    os::AppInfo::systemConfigDir = (dir / "etc").c_str();
    os::AppInfo::userConfigDir = (dir / "profile/config.d").c_str();
    os::AppInfo::userConfigFile = (dir / "profile/config.d/qivtest").c_str();
    // Parents come before their children, as mkdir makes one level at a time. The profile gets no
    // policy.d because the store lists no policy file there.
    for (const char* sub : {"etc", "etc/config.d", "etc/policy.d", "profile", "profile/config.d"})
      mkdir((dir / sub).c_str(), 0755);
    config.logChanges = false;
  }
  ~ConfigStoreTest() override {
    // These strings are process-wide and would otherwise still name this fixture's folder when the
    // next test runs.
    for (plat::String* s : {&os::AppInfo::systemConfigDir, &os::AppInfo::userConfigDir,
                            &os::AppInfo::userConfigFile})
      *s = nullptr;
  }

  TempDir dir;
  // Declared before the parameters that take its address: members are built in this order and
  // destroyed in reverse, so the registry outlives both.
  plat::Configuration config{"Test", nullptr};
  plat::IntParameter level{"Level", "d", 0, false, &config};
  plat::StringParameter other{"Other", "d", "", false, &config};
};

// Only the constructor runs here; no file needs to exist. The order is the order of application:
// program folder, system folder, then profile, and within a folder the common file before the
// application's own. common.custom counts only in the two config.d folders outside the profile.
TEST_F(ConfigStoreTest, ListsTheLayersInOrder) {
  ConfigStoreFile store;
  std::string program = os::getProgramDir().str();
  std::string etc = dir / "etc";
  std::string profile = dir / "profile/config.d";
  EXPECT_EQ(texts(store.filesByPriority[10]),
            (std::vector<std::string>{
                program + "/qiv/config.d/common", program + "/qiv/config.d/common.custom",
                program + "/qiv/config.d/qivtest", etc + "/config.d/common",
                etc + "/config.d/common.custom", etc + "/config.d/qivtest", profile + "/common",
                profile + "/qivtest"}));
  EXPECT_EQ(texts(store.filesByPriority[30]),
            (std::vector<std::string>{program + "/qiv/policy.d/common",
                                      program + "/qiv/policy.d/qivtest", etc + "/policy.d/common",
                                      etc + "/policy.d/qivtest"}));
  // The lookups above would have created a missing key themselves, so this shows that no further
  // priority is listed.
  EXPECT_EQ(store.filesByPriority.size(), 2u);
}

// The files pile up from step to step, so each row gives the outcome of its own file and all
// earlier ones. After the fourth step Level is 3 from the profile; the two common.custom files
// that follow are not in the store's lists and leave it at 3. The policy file then gives 4 at
// priority 30, and the 9 in the user's own file cannot displace it.
TEST_F(ConfigStoreTest, LaterLayersWinAndPolicyBeatsPreferences) {
  struct Step {
    const char* file;
    const char* content;
    int level;
    int priority;
  } steps[] = {
      {"etc/config.d/common", "Level=1\n", 1, 10},
      {"etc/config.d/common.custom", "Level=5\n", 5, 10},
      {"etc/config.d/qivtest", "Level=2\n", 2, 10},
      {"profile/config.d/common", "Level=3\n", 3, 10},
      {"profile/config.d/common.custom", "Level=7\n", 3, 10},
      {"etc/policy.d/common.custom", "Level=8\n", 3, 10},
      {"etc/policy.d/common", "Level=4\n", 4, 30},
      {"profile/config.d/qivtest", "Level=9\n", 4, 30},
  };
  for (const Step& s : steps) {
    dir.write(s.file, s.content);
    // A new registry for each step, so that no value of an earlier load can pass for a result of
    // this one.
    plat::Configuration fresh("Test", nullptr);
    fresh.logChanges = false;
    plat::IntParameter p("Level", "d", 0, false, &fresh);
    ConfigStoreFile().load(true, &fresh);
    EXPECT_EQ(p.getValue(), s.level) << s.file;
    EXPECT_EQ(p.priority(), s.priority) << s.file;
  }
}

TEST_F(ConfigStoreTest, MissingFilesAndFoldersAreSkipped) {
  ConfigStoreFile store;
  EXPECT_NO_THROW(store.load(true, nullptr));
  EXPECT_NO_THROW(store.load(true, &config));
  EXPECT_EQ(level.priority(), 0);

  rmdir((dir / "etc/config.d").c_str());
  // A regular file now stands where the folder was, so a path below it fails with ENOTDIR instead
  // of ENOENT; both count as missing. The same store object is used on, as it holds paths and
  // looks at the files at each load.
  dir.write("etc/config.d", "Level=1\n");
  dir.write("etc/policy.d/qivtest", "Level=6\n");
  store.loadPriority(10, &config);
  EXPECT_EQ(level.getValue(), 0) << "a config.d that is a file holds no files";
  store.loadPolicy(&config);
  EXPECT_EQ(level.getValue(), 6);
  // No file is listed for priority 20, which makes the call do nothing rather than fail.
  EXPECT_NO_THROW(store.loadPriority(20, &config));
}

// A file that exists but cannot be read is an error, unlike a missing one. The first file sets
// Other to "first", the second throws, and the profile's "last" is never reached. The child's exit
// code tells what went wrong: 1 for no exception, 2 for the message, 3 for its type, 4 for the
// value of Other.
TEST_F(ConfigStoreTest, UnreadableFileStopsLoading) {
  // The child's uid has to pass through this folder; without that, loading could already fail at a
  // file before the one meant.
  chmod(dir.path().c_str(), 0755);
  dir.write("etc/config.d/common", "Other=first\n");
  std::string secret = dir.write("etc/config.d/qivtest", "Level=1\n", 0600);
  dir.write("profile/config.d/common", "Other=last\n");
  ConfigStoreFile store;
  // Root could read the file in spite of its mode 0600, so the load has to run under another uid.
  uid_t user = testsupport::unusedUid;
  testsupport::ChildEnd end = testsupport::runAsUser(user, user, [&] {
    try {
      store.load(true, &config);
    } catch (const plat::Exception& e) {
      std::string expected = "Error reading " + secret + ": ";
      // Only the prefix and the error number are compared: 13 is EACCES.
      if (strncmp(e.message, expected.c_str(), expected.size()) != 0 ||
          !strstr(e.message, "(13)"))
        return 2;
      if (e.type[0] != '\0')
        return 3;
      return strcmp(other.getValue(), "first") == 0 ? 0 : 4;
    }
    return 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

// Run as root, the system directory's config.d and policy.d are reached by the walk from "/" and
// their files judged before they are opened: a folder of another account on the way, a link of
// another account in place of a file (to a file only root may read), or a FIFO, a socket or a
// device under the file's name, is ignored with a logged line and never opened; a tree of root's
// alone is obeyed, and a missing folder below one that passed is no error.
TEST_F(ConfigStoreTest, AsRootTheSystemDirectoryCountsOnlyWhereRootAloneCanWrite) {
  // The ownership checks apply to root alone, and the chown and mknod calls below need root as
  // well.
  ASSERT_EQ(geteuid(), 0u);
  chmod(dir.path().c_str(), 0755);
  std::string etc = dir / "etc";
  std::string hidden = dir.write("hidden", "Level=5\n", 0600);
  std::string notAFile = etc + "/policy.d/qivtest is not a file of root that only root can write "
                               "(replace it with a new file: changing its mode does not shut out "
                               "who opened it)";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // 3 comes from config.d, 4 from the policy file when it is obeyed, and 0 means that nothing
    // under the system directory counted.
    int level;
    std::string refusal;  // what the logged line names as refused, "" for none
  } cases[] = {
      {"root's tree", [&] { dir.write("etc/policy.d/qivtest", "Level=4\n"); }, 4, ""},
      {"missing policy.d", [&] { rmdir((etc + "/policy.d").c_str()); }, 3, ""},
      {"missing system directory",
       [&] {
         std::filesystem::remove_all(etc);
         os::AppInfo::systemConfigDir = (etc + "/none").c_str();
       },
       0, ""},
      {"policy.d of another account",
       [&] {
         dir.write("etc/policy.d/qivtest", "Level=4\n");
         ASSERT_EQ(chown((etc + "/policy.d").c_str(), 65534, 65534), 0);
       },
       3, etc + "/policy.d is not a folder of root that only root can write"},
      {"system directory of another account",
       [&] {
         dir.write("etc/policy.d/qivtest", "Level=4\n");
         ASSERT_EQ(chown(etc.c_str(), 65534, 65534), 0);
       },
       0, etc + " is not a folder of root that only root can write"},
      {"link of another account in root's policy.d",
       [&] {
         std::string link = etc + "/policy.d/qivtest";
         ASSERT_EQ(symlink(hidden.c_str(), link.c_str()), 0);
         // lchown changes the owner of the link itself; chown would follow it to the hidden file.
         // Had the link been followed on loading, Level would be 5.
         ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
       },
       3, notAFile},
      {"FIFO in root's policy.d",
       [&] { ASSERT_EQ(mkfifo((etc + "/policy.d/qivtest").c_str(), 0644), 0); }, 3, notAFile},
      {"socket in root's policy.d",
       [&] {
         int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         std::string path = etc + "/policy.d/qivtest";
         // Strictly less, because strcpy also writes the terminating null.
         ASSERT_LT(path.size(), sizeof(addr.sun_path));
         strcpy(addr.sun_path, path.c_str());
         // bind creates the socket's entry in the folder, and it stays there after close.
         ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         close(sock);
       },
       3, notAFile},
      // The numbers of the null device: opening it does no harm, should the test fail.
      {"device in root's policy.d",
       [&] {
         ASSERT_EQ(mknod((etc + "/policy.d/qivtest").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
       },
       3, notAFile},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(etc);
    for (const char* sub : {"etc", "etc/config.d", "etc/policy.d"})
      mkdir((dir / sub).c_str(), 0755);
    os::AppInfo::systemConfigDir = etc.c_str();
    // Present in every case, so that a refused policy.d can be seen to leave the preferences
    // beside it in force.
    dir.write("etc/config.d/qivtest", "Level=3\n");
    c.prepare();
    std::string policyFile = etc + "/policy.d/qivtest";
    struct stat st;
    // lstat looks at the link itself, so a planted link counts whatever it points to.
    bool planted = lstat(policyFile.c_str(), &st) == 0;
    testsupport::OpenWatch watch(policyFile);
    ASSERT_TRUE(!planted || watch.ok()) << c.name;
    plat::Configuration fresh("Test", nullptr);
    fresh.logChanges = false;
    plat::IntParameter p("Level", "d", 0, false, &fresh);
    testsupport::LogRouting routing("ConfigStore:testlog:100");
    ConfigStoreFile().load(true, &fresh);
    EXPECT_EQ(p.getValue(), c.level) << c.name;
    // Only the policy file of root's tree is opened: the others are judged by what they are.
    if (planted) {
      // Level 4 is expected of root's tree alone, which makes it the mark of the one case whose
      // file may be opened.
      EXPECT_EQ(watch.opened(), c.level == 4) << c.name;
    }
    // Only the lines about this test's folders: those about the folders beside the test program
    // depend on where it was built. Each priority's loading logs what it refused.
    std::set<std::string> logged;
    for (const std::string& line : testsupport::testLog().linesOf("ConfigStore")) {
      if (line.find(dir.path()) != std::string::npos)
        logged.insert(line);
    }
    // Sets on both sides, since a refused system directory is logged at priority 10 and again at
    // 30 but expected once.
    std::set<std::string> expected;
    if (!c.refusal.empty())
      expected.insert("0|Ignoring configuration: " + c.refusal);
    EXPECT_EQ(logged, expected) << c.name;
  }
}

// Removing a value while there is no file must not create one; the first saved value does.
TEST_F(ConfigStoreTest, UserFile) {
  ConfigStoreFile store;
  EXPECT_FALSE(store.userFileExists());
  store.removeUserValue(&level);
  EXPECT_FALSE(store.userFileExists());
  level.setValue(12, 10);
  store.saveUserValue(&level);
  EXPECT_TRUE(store.userFileExists());
  EXPECT_EQ(testsupport::readFile(dir / "profile/config.d/qivtest"), "Level=12\n");

  // The copy already holds Level=12, so only Other differs when the values are saved. The Level
  // line in the file is kept all the same, as saving adds to the file and does not rewrite it from
  // the differences.
  plat::Configuration reference(config);
  other.setFromText("changed", 10);
  store.saveUserValues(&config, &reference);
  EXPECT_EQ(testsupport::readFile(dir / "profile/config.d/qivtest"),
            "Level=12\nOther=changed\n");
  store.removeUserValue(&level);
  EXPECT_EQ(testsupport::readFile(dir / "profile/config.d/qivtest"), "Other=changed\n");
}

} // namespace
} // namespace twutil
