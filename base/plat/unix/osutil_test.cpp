/*
 * Runs the services against the real system: open descriptors, /tmp, /etc/passwd and /usr/bin.
 * Cases that change PATH do so through PathOverride, each in a block of its own, so that one
 * case's PATH does not reach the next. The descriptor and temporary-directory tests depend on the
 * order of their steps.
 */
#include "base/plat/unix/osutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/plat/AppInfo.h"
#include "base/plat/Exception.h"
#include "testsupport/SavedEnv.h"
#include "testsupport/TempDir.h"

namespace {

// Sets PATH for one scope; the saved value comes back when the scope ends.
struct PathOverride {
  explicit PathOverride(const char* value) {
    if (value)
      setenv("PATH", value, 1);
    else
      unsetenv("PATH");
  }
  // Initialised before the constructor's body runs, so it holds PATH as it was before the change.
  testsupport::SavedEnv saved{"PATH"};
};

TEST(OsUtil, HostNameIsShort) {
  plat::String name = os::getHostName();
  ASSERT_FALSE(name.isNull());
  EXPECT_EQ(strchr(name.get(), '.'), nullptr);
}

TEST(OsUtil, StackTraceIsNumberedFromOne) {
  std::vector<plat::String> lines;
  os::getStackTrace(lines);
  ASSERT_GE(lines.size(), 2u);
  // "%2d" pads the 1 to two columns. Frame 0, getStackTrace itself, is left out.
  EXPECT_EQ(std::string(lines[0].get()).substr(0, 3), " 1 ");
}

TEST(OsUtil, OsNameAndArch) {
  plat::String name = os::getOsName();
  EXPECT_EQ(std::string(name.get()).rfind("Linux ", 0), 0u);
  EXPECT_EQ(strchr(name.get(), '-'), nullptr);
  char arch[32];
  os::getOsArch(arch);
  EXPECT_STRNE(arch, "");
}

TEST(OsUtil, DescriptorFlags) {
  testsupport::TempDir dir;
  // O_APPEND is there to be lost: setBlocking replaces the status flags as a whole.
  int fd = open((dir / "f").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  os::setBlocking(fd, false);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_NONBLOCK);
  os::setInheritable(fd, true, false);
  EXPECT_TRUE(os::getInheritable(fd));
  int copy = os::dupNonInheritable(fd);
  EXPECT_FALSE(os::getInheritable(copy));
  os::closeFd(copy);
  os::closeFd(fd);
  // fd is closed by now, so F_GETFD fails. In dupNonInheritable the fallback dup fails as well,
  // which leads to the throw.
  EXPECT_FALSE(os::trySetInheritable(fd, false, false));
  EXPECT_THROW(os::setInheritable(fd, false, false), plat::SystemException);
  EXPECT_THROW(os::dupNonInheritable(fd), plat::SystemException);
}

TEST(OsUtil, UserTempDirIsPrivate) {
  // The path is built from AppInfo::getPathComp(), so this has to come first.
  os::AppInfo::set("test", "Tarnwick", "qivtest", nullptr, nullptr);
  plat::DString dir = os::getUserTempDir();
  EXPECT_EQ(std::string(dir.str()), "/tmp/.qivtest-" + std::to_string(geteuid()));
  // Loosened on purpose: the next call must bring an existing directory back to 0700.
  chmod(dir.str(), 0777);
  os::getUserTempDir();
  struct stat st;
  ASSERT_EQ(stat(dir.str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_STREQ(os::getUserTempDir("x").str(), "/tmp/.qivtest-x");
}

TEST(OsUtil, FindExecutableInPath) {
  {
    PathOverride path("/nonexistent:/usr/bin");
    plat::String ls = os::findExecutable("ls", true);
    ASSERT_FALSE(ls.isNull());
    EXPECT_NE(strstr(ls.get(), "/ls"), nullptr);
    EXPECT_TRUE(os::findExecutable("ls", false).isNull());
  }
  {
    PathOverride path("/etc:/usr/bin");
    EXPECT_TRUE(os::findExecutable("passwd", true).isNull()) << "stops at /etc/passwd";
  }
  {
    // '~' stands first, since a hit in /usr/bin would end the search before reaching it.
    PathOverride path("~/bin:/usr/bin");
    // The inner handler checks the text, then rethrows so that EXPECT_THROW can check the type.
    EXPECT_THROW(
        try { os::findExecutable("ls", true); } catch (const plat::Exception& e) {
          EXPECT_STREQ(e.message, "PATH contains invalid '~' character");
          throw;
        },
        plat::Exception);
  }
  {
    PathOverride path(nullptr);
    EXPECT_TRUE(os::findExecutable("ls", true).isNull());
  }
  // A '/' in the name makes searchPath irrelevant: /etc/passwd fails for want of execute
  // permission, not because PATH is left out.
  EXPECT_TRUE(os::findExecutable("/etc/passwd", false).isNull());
  EXPECT_FALSE(os::findExecutable("/bin/sh", false).isNull());
}

TEST(OsUtil, FindProgram) {
  EXPECT_STREQ(os::findProgram(nullptr, true, false).get(), os::getProgramPath());
  try {
    os::findProgram("no-such-program-anywhere", true, true);
    FAIL() << "no exception";
  } catch (const plat::SystemException& e) {
    EXPECT_STREQ(e.message, "no-such-program-anywhere does not exist or is not executable");
    EXPECT_EQ(e.errorCode, ENOENT);
    // ENOENT is 2 on Linux, hence the suffix.
    EXPECT_STREQ(e.type, "System-2");
  }
  EXPECT_TRUE(os::findProgram("no-such-program-anywhere", false, true).isNull());
}

TEST(OsUtil, EnvHider) {
  setenv("QIV_HIDE_ME", "value", 1);
  os::EnvHider hider("QIV_HIDE_ME");
  // Empty, not null: the variable still exists while it is hidden.
  EXPECT_STREQ(getenv("QIV_HIDE_ME"), "");
  hider.restore();
  EXPECT_STREQ(getenv("QIV_HIDE_ME"), "value");
  unsetenv("QIV_HIDE_ME");
}

} // namespace
