/*
 * Checks the rewritten argument vectors, and the exception texts, against folders of stub scripts.
 * FrontEnds makes such a folder and sets the environment for it; elevate and elevateError then run
 * getElevateProg on a launcher that they never launch. Settings and language are overridden for
 * the length of a scope, so the order of declarations decides what is in force. One test goes
 * further and launches a stub as an ordinary user. Some tests change file owners or user ids and
 * therefore need root.
 */
#include "base/os/unix/getElevateProg.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/loc/LocaleSetter.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/plat/Exception.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/SavedEnv.h"
#include "testsupport/TempDir.h"

// The front ends are stubs in a folder that PATH names alone; nothing here runs a real terminal,
// su, sudo or pkexec.

namespace {

using Args = std::vector<std::string>;

// A folder of stub front ends, the only folder on PATH while the object lives.
class FrontEnds {
public:
  explicit FrontEnds(const std::vector<std::string>& names, bool desktopSession = false)
      : path("PATH"), bus("DBUS_SESSION_BUS_ADDRESS") {
    // Other users must be able to enter the folder, since the launch test runs its stub under
    // unusedUid.
    chmod(dir.path().c_str(), 0755);
    // Expected paths are built from the name with links resolved, while PATH gets the folder's
    // name as given. Given a null buffer, realpath allocates the result, hence the free.
    char* real = realpath(dir.path().c_str(), nullptr);
    root = real;
    free(real);
    for (const std::string& name : names)
      dir.write(name, "#!/bin/sh\necho " + name + " \"$@\"\n", 0755);
    setenv("PATH", dir.path().c_str(), 1);
    // getElevateProg looks only at whether the variable is set, so an address where nothing
    // listens will do.
    if (desktopSession)
      setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // The absolute path of a stub.
  std::string operator/(const std::string& name) const { return root + "/" + name; }

  testsupport::TempDir dir;
  std::string root;

private:
  // Declared after dir and so destroyed before it: the environment is put back while the folder
  // still exists.
  testsupport::SavedEnv path;
  testsupport::SavedEnv bus;
};

// Passes the arguments through a launcher and back into plain strings, so that whole vectors can
// be compared and printed.
Args elevate(Args args, const char* title) {
  os::LaunchProcess::Config cfg;
  for (const std::string& a : args)
    cfg.args.push_back(a.c_str());
  os::LaunchProcess launcher(cfg);
  os::getElevateProg(launcher, title);
  Args result;
  for (const plat::String& a : launcher.cfg.args)
    result.push_back(a.str());
  return result;
}

// The text returned when nothing is thrown equals none of the expected messages, so a call that
// wrongly succeeds fails the comparison.
std::string elevateError(const char* title = nullptr) {
  try {
    elevate({"/bin/prog"}, title);
  } catch (plat::Exception& e) {
    return e.message;
  }
  return "no exception";
}

TEST(getElevateProg, ConfiguredCommandTakesTheArgumentsApartOrAsOneShellWord) {
  FrontEnds stubs({"front"});
  // The slash binds tighter than the plus, so this is the stub's full path followed by its
  // options.
  testsupport::ParamOverride cmd("ElevateCmd", (stubs / "front" + " -e sudo").c_str());
  EXPECT_EQ(elevate({"/bin/prog", "x"}, "App"), (Args{stubs / "front", "-e", "sudo", "/bin/prog", "x"}));
  // Adds to the first override, which stays in force: the same command now gets one quoted
  // argument.
  testsupport::ParamOverride single("ElevateCmdSingleArg", "1");
  EXPECT_EQ(elevate({"/bin/prog", "x"}, "App"), (Args{stubs / "front", "-e", "sudo", "'/bin/prog' 'x'"}));
}

TEST(getElevateProg, ConfiguredCommandMustBeAnAbsolutePathOnlyRootCanChange) {
  FrontEnds stubs({"front"});
  struct Case {
    const char* setup;  // what is wrong with the configured program
    std::string cmd;
    std::string error;
  };
  // The relative name is refused before any file is looked at; the absent one fails in stat, ahead
  // of the owner and mode checks.
  const Case cases[] = {
      {"relative", "front -e sudo", "ElevateCmd must start with an absolute path: front -e sudo"},
      {"writable by others", stubs / "front", stubs / "front" + ": permissions are not restrictive enough"},
      {"owned by another user", stubs / "front", stubs / "front" + ": permissions are not restrictive enough"},
      {"missing", stubs / "absent", "stat(" + stubs / "absent" + "): No such file or directory (2)"},
  };
  for (const Case& c : cases) {
    // Mode and owner are set anew for each case, so the fault of one case does not carry over to
    // the next. The 7 in 0757 gives others the right to write.
    chmod((stubs / "front").c_str(), std::string(c.setup) == "writable by others" ? 0757 : 0755);
    if (chown((stubs / "front").c_str(),
              std::string(c.setup) == "owned by another user" ? testsupport::unusedUid : 0, 0) != 0)
      FAIL() << "chown";
    testsupport::ParamOverride cmd("ElevateCmd", c.cmd.c_str());
    EXPECT_EQ(elevateError(), c.error) << c.setup;
  }
}

TEST(getElevateProg, PkexecOnlyInADesktopSession) {
  {
    // The block ends this set of stubs, and its environment, before the next set is made.
    FrontEnds stubs({"pkexec", "sudo", "xterm"}, true);
    EXPECT_EQ(elevate({"/bin/prog", "x"}, "App"), (Args{stubs / "pkexec", "/bin/prog", "x"}));
  }
  FrontEnds stubs({"pkexec", "sudo", "xterm"}, false);
  // pkexec is on PATH here as well but goes unused. With no title the window is named after the
  // switch program alone.
  EXPECT_EQ(elevate({"/bin/prog", "x"}, nullptr),
            (Args{stubs / "xterm", "-T", "sudo", "-e", stubs / "sudo", "/bin/prog", "x"}));
}

TEST(getElevateProg, SuRunsTheCommandAsOneQuotedShellWordUnderATitledTerminal) {
  FrontEnds stubs({"su", "xterm"});
  {
    loc::LocaleSetter german("de");
    // Element 2 is the window title, after the terminal's path and its title option.
    EXPECT_EQ(elevate({"/bin/prog"}, "App")[2], "App - su-Passwort erforderlich");
  }
  loc::LocaleSetter english("en");
  // The command after -c is a single element, with the quote in it's escaped for root's shell.
  EXPECT_EQ(elevate({"/usr/bin/app", "it's"}, "App"),
            (Args{stubs / "xterm", "-T", "App - su password required", "-e", stubs / "su", "-",
                  "root", "-c", "'/usr/bin/app' 'it'\\''s'"}));
  EXPECT_EQ(elevate({"/usr/bin/app"}, nullptr)[2], "su");
}

TEST(getElevateProg, EachTerminalGetsItsOwnOptions) {
  struct Case {
    const char* terminal;
    Args before;  // between the title and the sudo path
    const char* titleOption;
  };
  const Case cases[] = {
      {"xterm", {"-e"}, "-T"},          {"lxterminal", {"-e"}, "-t"},
      {"konsole", {"--nofork", "-e"}, "--title"},
      {"xfce4-terminal", {"-x"}, "-T"}, {"kitty", {}, "-T"},
      {"alacritty", {"-e"}, "-T"},      {"gnome-terminal", {"--wait", "--"}, "--title"},
      {"foot", {"-e"}, "-T"},
  };
  for (const Case& c : cases) {
    // A new folder for each case holds just one terminal, so an earlier entry of the table cannot
    // be picked instead.
    FrontEnds stubs({"sudo", c.terminal});
    Args expected = {stubs / c.terminal, c.titleOption, "sudo"};
    expected.insert(expected.end(), c.before.begin(), c.before.end());
    expected.insert(expected.end(), {stubs / "sudo", "/bin/prog"});
    EXPECT_EQ(elevate({"/bin/prog"}, nullptr), expected) << c.terminal;
  }
  // The first of the list wins.
  FrontEnds stubs({"sudo", "foot", "konsole", "xterm"});
  // The stubs are named in another order than the table, which shows that the table decides.
  EXPECT_EQ(elevate({"/bin/prog"}, nullptr)[0], stubs / "xterm");
}

TEST(getElevateProg, NoSwitchUserCommandOrNoTerminalIsAnError) {
  {
    // pkexec does not count without a session, so only su or sudo could help, and their absence is
    // reported before any terminal is sought.
    FrontEnds stubs({"xterm", "pkexec"});
    EXPECT_EQ(elevateError("App"), "Elevation not supported: no su or sudo found");
  }
  FrontEnds stubs({"su", "sudo"});
  EXPECT_EQ(elevateError("App"), "Elevation not supported: no terminal found");
}

TEST(getElevateProg, SuAndSudoBothFoundPicksSuOnlyWhereRedhatReleaseExists) {
  FrontEnds stubs({"su", "sudo", "xterm"});
  // A private view of /etc holding nothing but the release file.
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    // Making the mounts private first keeps the tmpfs over /etc from spreading to the rest of the
    // system. Code 77 tells the parent that this could not be set up, which becomes a skip.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/etc", "tmpfs", 0, nullptr) != 0)
      return 77;
    // The file stays empty, as only its existence is tested.
    close(creat("/etc/redhat-release", 0644));
    // Element 4 is the switch program: terminal, title option, title, -e, then su or sudo.
    return elevate({"/bin/prog"}, nullptr)[4] == stubs / "su" ? 0 : 1;
  });
  if (end.code == 77)
    GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  // The parent still sees the machine's own /etc, so here the expected program depends on where
  // the test runs.
  bool redhat = access("/etc/redhat-release", F_OK) == 0;
  EXPECT_EQ(elevate({"/bin/prog"}, nullptr)[4], stubs / (redhat ? "su" : "sudo"));
}

TEST(getElevateProg, ALaunchAsAnOrdinaryUserRunsThroughTheFrontEnd) {
  FrontEnds stubs({"front"});
  testsupport::ParamOverride cmd("ElevateCmd", (stubs / "front").c_str());
  std::string output;
  testsupport::ChildEnd end = testsupport::runCapturingStdout(
      [] {
        os::LaunchProcess::Config cfg;
        cfg.args = {"/bin/echo", "hi"};
        cfg.elevate = true;
        os::LaunchProcess launcher(cfg);
        // The launcher gets a duplicate of standard output, not descriptor 1 itself.
        launcher.redirect(1, dup(1));
        launcher.launch();
        int status = -1;
        fflush(stdout);
        return launcher.wait(&status, -1) && status == 0 ? 0 : 1;
      },
      output, testsupport::unusedUid);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(output, "front /bin/echo hi\n");

  // No front end: the launch fails before anything is forked.
  testsupport::ParamOverride none("ElevateCmd", "");
  // PATH still holds only the front stub, so with ElevateCmd empty no route is left. The codes
  // tell the failures apart: 10 for no exception, 11 for a wrong message, 12 for a wait that did
  // not throw.
  end = testsupport::runAsUser(testsupport::unusedUid, testsupport::unusedUid, [] {
    os::LaunchProcess::Config cfg;
    cfg.args = {"/bin/echo", "hi"};
    cfg.elevate = true;
    os::LaunchProcess launcher(cfg);
    try {
      launcher.launch();
      return 10;
    } catch (plat::Exception& e) {
      if (std::string(e.message) != "Elevation not supported: no su or sudo found")
        return 11;
    }
    // As nothing was started, waiting has to throw as well.
    try {
      launcher.wait(nullptr, 0);
      return 12;
    } catch (plat::Exception&) {
      return 0;
    }
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(prependCommand, SingleArgumentQuotesEveryWordForTheShell) {
  struct Case {
    Args args;
    bool single;
    Args expected;
  };
  // A lone quote turns into ''\''': an empty quoted piece, the escaped quote, and another empty
  // piece. An empty word keeps its '' because the shell would otherwise drop it, and an empty list
  // still yields one empty argument.
  const Case cases[] = {
      {{"/bin/a", "b c"}, false, {"p", "q", "/bin/a", "b c"}},
      {{"/bin/a", "b c", "'", ""}, true, {"p", "q", "'/bin/a' 'b c' ''\\''' ''"}},
      {{}, true, {"p", "q", ""}},
  };
  for (const Case& c : cases) {
    std::vector<plat::String> args;
    for (const std::string& a : c.args)
      args.push_back(a.c_str());
    os::prependCommand(args, {"p", "q"}, c.single);
    Args result;
    for (const plat::String& a : args)
      result.push_back(a.str());
    EXPECT_EQ(result, c.expected);
  }
}

} // namespace
