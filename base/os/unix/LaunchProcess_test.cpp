/*
 * Checks child launching by starting real programs, mostly small /bin/sh scripts, and looking at
 * what they leave behind: pipe output, exit status, files and /proc entries. The usual path is a
 * Config from shell() into run(), which launches, reads the output to its end and only then reaps;
 * launchError() covers launches expected to fail, and Sleeper keeps a program alive for
 * inspection. Tests that change process-wide state, such as fixed descriptor numbers, signal
 * settings or limits, run their body in a forked child. There the returned number becomes the exit
 * code, 0 for success and a distinct value for the check that failed.
 */
#include "base/os/unix/LaunchProcess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/io/FdSelectManager.h"
#include "base/plat/Exception.h"
#include "testsupport/EventLoop.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/SavedEnv.h"
#include "testsupport/TempDir.h"

namespace {

using os::LaunchProcess;

// Ends at end of file or at an error other than EINTR. On a pipe, end of file comes only once all
// copies of the write end are closed, so a caller that still holds one would block here.
std::string readAll(int fd) {
  std::string data;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    // An interrupted read also enters the loop, with n at -1, which must not reach append() as a
    // length.
    if (n > 0)
      data.append(buf, n);
  }
  return data;
}

// The script is one argv element, so it needs no quoting beyond the shell's own. Anything a caller
// inserts after it becomes $0, $1 and so on.
LaunchProcess::Config shell(const std::string& script) {
  LaunchProcess::Config cfg;
  cfg.args = {"/bin/sh", "-c", script.c_str()};
  return cfg;
}

struct Ran {
  std::string out;
  // -100 lies outside the results the tests expect (0 to 255 for exits, small negative numbers for
  // signals), so a status that was not filled in shows up.
  int status = -100;
};

// Launches cfg with its standard output on a pipe, reads the output to its end and reaps the
// child. setup arranges more of the launch first.
Ran run(const LaunchProcess::Config& cfg,
        const std::function<void(LaunchProcess&)>& setup = nullptr) {
  LaunchProcess launcher(cfg);
  if (setup)
    setup(launcher);
  // makePipe reads this as the wanted child number: the write end becomes the child's descriptor
  // 1, and the read end stays here.
  int one = 1;
  int out = launcher.makePipe(0, &one);
  launcher.launch();
  Ran ran;
  // Reading must come before waiting. A child that writes more than the pipe holds blocks until
  // someone reads, and a wait without a time limit would then not return.
  ran.out = readAll(out);
  close(out);
  EXPECT_TRUE(launcher.wait(&ran.status, -1));
  return ran;
}

// What a failing launch throws, as "<error number>|<text>".
std::string launchError(LaunchProcess& launcher) {
  // Only SystemException is turned into text; another exception type passes through and fails the
  // calling test.
  try {
    launcher.launch();
  } catch (plat::SystemException& e) {
    return std::to_string(e.errorCode) + "|" + e.message;
  }
  return "no exception";
}

// A program that sleeps, launched from cfg's configuration (args replaced).
struct Sleeper {
  // The inner parentheses make this one argument built with the comma operator: the parameter is
  // changed from left to right, then passed on. The caller's other settings, such as closeFrom,
  // are kept.
  explicit Sleeper(LaunchProcess::Config cfg) : launcher((cfg.args = {"sleep", "100"},
                                                         cfg.searchPath = true, cfg)) {}
  // The body runs before the launcher member is destroyed, whose destructor waits for a held child
  // at level 0. Without the kill that would last the full 100 seconds. The test for a positive pid
  // matters because kill() with 0 or -1 addresses whole groups of processes.
  ~Sleeper() {
    if (launcher.child.pid > 0)
      kill(launcher.child.pid, SIGKILL);
  }

  // Once the program has finished loading and sleeps: its descriptors as "0 1 2 ".
  std::string fds() {
    std::string stat = "/proc/" + std::to_string(launcher.child.pid) + "/stat";
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // In /proc/<pid>/stat the state letter follows the program name in parentheses, and S means
    // sleeping. While the program is still loading, libraries may be open and would appear in the
    // list. After 60 seconds the listing goes ahead regardless.
    while (testsupport::readFile(stat).find(") S ") == std::string::npos &&
           std::chrono::steady_clock::now() < limit)
      usleep(10000);
    // Directory order is not relied on: the set sorts by number, so 10 would come after 2, which
    // it would not as text.
    std::set<int> numbers;
    std::string dir = "/proc/" + std::to_string(launcher.child.pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      numbers.insert(std::stoi(entry.path().filename()));
    std::string list;
    for (int n : numbers)
      list += std::to_string(n) + " ";
    return list;
  }
  // The link in /proc names the file behind the descriptor, so two descriptors can be compared
  // without access to the child's memory.
  std::string target(int fd) {
    return std::filesystem::read_symlink("/proc/" + std::to_string(launcher.child.pid) + "/fd/" +
                                         std::to_string(fd));
  }

  LaunchProcess launcher;
};

TEST(LaunchProcess, DefaultsGiveDevNullStdioInheritedStderrSortedEnvironmentAndNoOtherFds) {
  testsupport::SavedEnv saved("QIV_LAUNCH_TEST");
  setenv("QIV_LAUNCH_TEST", "value", 1);
  // An inheritable descriptor of the parent that nobody mapped for the child.
  int stray = dup(2);
  // dup() clears close-on-exec, so this descriptor would survive an exec by itself. It has to be 3
  // or more, or it would hide among the standard descriptors the child is expected to have.
  ASSERT_GE(stray, 3);

  Sleeper sleeper{LaunchProcess::Config{}};
  sleeper.launcher.launch();
  EXPECT_EQ(sleeper.fds(), "0 1 2 ");
  EXPECT_EQ(sleeper.target(0), "/dev/null");
  EXPECT_EQ(sleeper.target(1), "/dev/null");
  // Compared with this process's own descriptor 2, whatever that is, since standard error is
  // passed on rather than replaced.
  EXPECT_EQ(sleeper.target(2), std::filesystem::read_symlink("/proc/self/fd/2"));

  std::string env = testsupport::readFile("/proc/" + std::to_string(sleeper.launcher.child.pid) +
                                          "/environ");
  // Entries in environ end with a NUL. For "A=1\0B=2\0" the first pass has at 0 and end 3 and
  // takes "A"; the next starts at 4 and takes "B".
  std::vector<std::string> names;
  for (size_t at = 0, end; (end = env.find('\0', at)) != std::string::npos; at = end + 1)
    names.push_back(env.substr(at, env.find('=', at) - at));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The length 22 is 15 for the name, 1 for '=', 5 for the value and 1 for the NUL. Giving it
  // keeps the NUL in the search text, so a longer value starting with "value" would not match.
  EXPECT_NE(env.find(std::string("QIV_LAUNCH_TEST=value\0", 22)), std::string::npos);
  close(stray);
}

TEST(LaunchProcess, EnvironmentOverridesRemovalsAndClearing) {
  testsupport::SavedEnv saved("LANG");
  setenv("LANG", "de_DE.UTF-8", 1);
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    bool clear;
    std::string script;
    std::string expected;
  };
  // ${LANG-none} yields "none" only for an unset variable, not for an empty one, so removal is
  // told apart from blanking. The last case reads environ, which holds what exec passed in and not
  // variables the shell set for itself; B shows that a value may contain '='.
  const Case cases[] = {
      {{{"LANG", "C"}}, {}, false, "echo \"${LANG-none}\"", "C\n"},
      {{}, {"LANG"}, false, "echo \"${LANG-none}\"", "none\n"},
      {{{"A", "1"}, {"B", "x=y"}}, {}, true, "tr '\\0' '\\n' < /proc/$$/environ", "A=1\nB=x=y\n"},
  };
  for (const Case& c : cases) {
    LaunchProcess::Config cfg = shell(c.script);
    for (const auto& e : c.env)
      cfg.env[e.first.c_str()] = e.second.c_str();
    for (const std::string& u : c.unset)
      cfg.unsetEnv.push_back(u.c_str());
    cfg.clearEnv = c.clear;
    Ran ran = run(cfg);
    EXPECT_EQ(ran.out, c.expected) << c.script;
    EXPECT_EQ(ran.status, 0);
  }
}

TEST(LaunchProcess, ExitStatusesAndSignalsAreEncoded) {
  struct Case {
    const char* script;
    int expected;
  };
  // Exits keep their code up to 255, while a death by signal is the negated signal number, so 9 as
  // an exit and signal 9 cannot be confused.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -9},
                        {"kill -TERM $$", -15}};
  for (const Case& c : cases)
    EXPECT_EQ(run(shell(c.script)).status, c.expected) << c.script;
}

TEST(LaunchProcess, ExecFailuresComeBackAsExceptions) {
  LaunchProcess::Config cfg;
  cfg.args = {"/nonexistent/program", "x"};
  LaunchProcess launcher(cfg);
  EXPECT_EQ(launchError(launcher), "2|execve(/nonexistent/program): No such file or directory (2)");
  // The fork had succeeded, so the launcher still holds a pid after the exception. The child ended
  // through reportExecError, hence status 1.
  int status = -100;
  EXPECT_TRUE(launcher.wait(&status, -1));
  EXPECT_EQ(status, 1);

  // Not found through PATH: nothing is forked.
  cfg.args = {"qiv-no-such-program"};
  cfg.searchPath = true;
  LaunchProcess searching(cfg);
  EXPECT_EQ(launchError(searching), "2|qiv-no-such-program does not exist or is not executable");
  // The search failed in the parent before any fork, so there is no pid and wait() throws.
  EXPECT_THROW(searching.wait(nullptr, 0), plat::Exception);
}

TEST(LaunchProcess, SearchPathResolvesTheProgram) {
  LaunchProcess::Config cfg;
  // With no operand after the script, $0 is the shell's own argv[0]. A leading '/' in the output
  // therefore shows that args[0] was replaced by the path found.
  cfg.args = {"sh", "-c", "echo $0"};
  cfg.searchPath = true;
  Ran ran = run(cfg);
  EXPECT_EQ(ran.out.rfind('/', 0), 0u) << ran.out;
  EXPECT_EQ(ran.status, 0);
}

// Opens a file of the directory at exactly number fd (close-on-exec, as every descriptor of
// the process is).
int openAt(const testsupport::TempDir& dir, const std::string& name, int fd) {
  int opened = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // open() returns the lowest free number, which may already be fd. dup3() fails when both numbers
  // are equal, and closing opened would then close the result. The flag is given again because a
  // duplicate does not inherit close-on-exec.
  if (opened != fd) {
    dup3(opened, fd, O_CLOEXEC);
    close(opened);
  }
  return fd;
}

TEST(LaunchProcess, DescriptorMapsWhoseNumbersOverlapAreUntangled) {
  testsupport::TempDir dir;
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    // Child 1 is the file behind 5, child 5 the file behind 7: 5 must move out of the way before
    // it is overwritten. Child 3 and its duplicate 4 share one file.
    LaunchProcess launcher(shell("echo one; echo two >&5; echo three >&3; echo four >&4"));
    // If 7 were copied onto 5 first, the child's descriptor 1 would end up on file b and "one"
    // would land there.
    launcher.redirect(1, openAt(dir, "a", 5));
    launcher.redirect(5, openAt(dir, "b", 7));
    launcher.redirect(3, openAt(dir, "c", 8));
    // A duplicate shares the file offset with its source, so "four" follows "three" in file c
    // instead of overwriting it.
    launcher.redirectDup2(3, 4);
    launcher.launch();
    int status = -1;
    if (!launcher.wait(&status, -1) || status != 0)
      return 10;
    // The launch closed the parent's copies.
    return fcntl(5, F_GETFD) == -1 && fcntl(7, F_GETFD) == -1 && fcntl(8, F_GETFD) == -1 ? 0 : 11;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(testsupport::readFile(dir / "a"), "one\n");
  EXPECT_EQ(testsupport::readFile(dir / "b"), "two\n");
  EXPECT_EQ(testsupport::readFile(dir / "c"), "three\nfour\n");
}

TEST(LaunchProcess, TheExecErrorPipeNeverTakesANumberTheCallerMaps) {
  testsupport::TempDir dir;
  struct Case {
    const char* program;
    bool fails;
  };
  run(shell("exit 0"));  // binds what the first launch of a process binds
  // Both outcomes are needed: success shows that the caller's mapping survives, failure that the
  // error record still arrives although the pipe's write end had to give up its number.
  for (const Case& c : {Case{"/bin/sh", false}, Case{"/nonexistent", true}}) {
    LaunchProcess::Config cfg;
    cfg.args = {c.program, "-c", "echo mapped >&\"$0\""};
    LaunchProcess launcher(cfg);
    int file = open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Descriptors 0 and 1 are mapped before the free numbers are probed, because these opens take
    // numbers as well.
    launcher.redirectToFile(true, 0, "/dev/null", false);
    launcher.redirectToFile(false, 1, "/dev/null", false);
    // The two lowest free numbers are what the launch's error pipe will get; the caller maps the
    // second, the pipe's write end, for the child.
    int a = dup(0), b = dup(0);
    // Closing both makes the same two numbers the lowest free ones again. Nothing between here and
    // the launch may open a descriptor, or the collision would not happen.
    close(a);
    close(b);
    launcher.redirect(b, file);
    // The constructor copied cfg, so the change has to be made in the launcher's copy. The number
    // lands at index 3, after the script, and so becomes its $0.
    launcher.cfg.args.insert(launcher.cfg.args.begin() + 3, std::to_string(b).c_str());
    if (c.fails) {
      EXPECT_EQ(launchError(launcher).substr(0, 2), "2|");
    } else {
      launcher.launch();
      int status = -1;
      EXPECT_TRUE(launcher.wait(&status, -1));
      EXPECT_EQ(status, 0);
      EXPECT_EQ(testsupport::readFile(dir / "f"), "mapped\n");
    }
  }
}

// Turns a function object into a callback and drops the launcher argument. The launcher stores a
// plain pointer, so the Hook has to outlive the launch.
struct Hook : LaunchProcess::PreExecCallback {
  explicit Hook(std::function<void(int*)> body) : body(std::move(body)) {}
  void preExec(LaunchProcess&, int* errorFd) override { body(errorFd); }
  std::function<void(int*)> body;
};

TEST(LaunchProcess, PreExecRunsInTheChildAndReportsItsFailures) {
  testsupport::TempDir dir;
  std::string marker = dir / "marker";
  // Without a program the child runs the callback and exits with 0.
  Hook writes([&](int*) { close(open(marker.c_str(), O_WRONLY | O_CREAT, 0600)); });
  Hook reports([](int* errorFd) { os::reportExecError(errorFd, EPERM, "setgroups"); });
  Hook throws([](int*) { throw plat::SystemException("chdir", EACCES); });
  struct Case {
    Hook* hook;
    const char* text;
    int error;
  };
  // The three cases are returning normally, reporting directly and throwing. The thrown one shows
  // its error text twice: the exception's message already contains it when it is sent, and the
  // parent's SystemException, built from that message, adds it again.
  for (const Case& c : {Case{&writes, nullptr, 0}, Case{&reports, "setgroups: Operation not permitted (1)", EPERM},
                        Case{&throws, "chdir: Permission denied (13): Permission denied (13)", EACCES}}) {
    LaunchProcess launcher(LaunchProcess::Config{});
    launcher.preExec = c.hook;
    int status = -100;
    if (c.text) {
      EXPECT_EQ(launchError(launcher), std::to_string(c.error) + "|" + c.text);
      EXPECT_TRUE(launcher.wait(&status, -1));
      EXPECT_EQ(status, 1);
    } else {
      EXPECT_TRUE(launcher.launch());
      EXPECT_TRUE(launcher.wait(&status, -1));
      EXPECT_EQ(status, 0);
      // The callback runs in another process, so a file serves as evidence; a variable set there
      // would not change here.
      EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    }
  }
}

TEST(LaunchProcess, CloseFromClosesTheChildsDescriptorsFromThatNumber) {
  LaunchProcess::Config cfg;
  // Clearing from 2 takes both the inherited standard error and the mapped 3, which shows that it
  // runs after the mappings are in place.
  cfg.closeFrom = 2;
  Sleeper sleeper(cfg);
  sleeper.launcher.redirectToFile(true, 3, "/dev/null", false);  // mapped, yet closed
  sleeper.launcher.launch();
  EXPECT_EQ(sleeper.fds(), "0 1 ");
}

TEST(LaunchProcess, WaitPollsBlocksAndNeedsAPid) {
  LaunchProcess launcher(shell("read x"));
  int zero = 0;
  // The child's read blocks for as long as this write end stays open, which keeps it alive through
  // the two waits that must time out.
  int in = launcher.makePipe(1, &zero);
  launcher.launch();
  int status = -100;
  EXPECT_FALSE(launcher.wait(&status, 0));
  EXPECT_FALSE(launcher.wait(&status, 60));
  // A wait that times out leaves the caller's status untouched.
  EXPECT_EQ(status, -100);
  close(in);
  EXPECT_TRUE(launcher.wait(&status, -1));
  // The shell's read returns 1 at end of file, and as the last command it sets the exit status.
  EXPECT_EQ(status, 1);
  EXPECT_THROW(launcher.wait(&status, 0), plat::Exception);  // no pid any more

  LaunchProcess never(shell("exit 0"));
  try {
    never.wait(&status, 0);
    FAIL() << "no exception";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "LaunchProcess: process detached or not started");
  }
}

TEST(LaunchProcess, RunAsUidGoesThroughTheSetuidHelper) {
  for (bool self : {true, false}) {
    LaunchProcess::Config cfg;
    // The helper receives its arguments; here /bin/echo stands for it by printing them.
    cfg.args = {"/bin/echo", "a b"};
    cfg.runAsUid = 1000;
    cfg.helperIsSelf = self;
    if (self) {
      // The helper would be the running test program itself, so the callback prints the arguments
      // and exits before the exec. It sees the argv after the helper's words were put in front,
      // with descriptor 1 already on the pipe.
      Ran ran = run(cfg, [](LaunchProcess& l) {
        struct Exec : LaunchProcess::PreExecCallback {
          void preExec(LaunchProcess& launcher, int*) override {
            // Prints the rewritten argv instead of running the test program as the helper.
            std::string line;
            for (const plat::String& a : launcher.cfg.args)
              line += std::string(a.str()) + "|";
            line += "\n";
            [[maybe_unused]] ssize_t n = write(1, line.data(), line.size());
            // _exit() skips the exit handlers and stdio buffers copied from the test process by
            // the fork.
            _exit(0);
          }
        };
        // Static because run() launches after this setup function has returned, when a local
        // object would be gone.
        static Exec exec;
        l.preExec = &exec;
      });
      char exe[4096];
      // readlink() does not terminate the text, so one byte is held back for the NUL.
      ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
      ASSERT_GT(n, 0);
      exe[n] = '\0';
      EXPECT_EQ(ran.out, std::string(exe) + "|-setuidhelper|1000|/bin/echo|a b|\n");
    } else {
      // Here args[0] serves as the helper and echo prints what follows it. The output cannot show
      // that "a b" stayed one argument; the '|' separators of the other case do.
      EXPECT_EQ(run(cfg).out, "-setuidhelper 1000 /bin/echo a b\n");
    }
  }
}

TEST(LaunchProcess, DetachedLaunchHoldsNoPidAndStillReportsExecFailures) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    LaunchProcess::Config cfg = shell("echo grandchild $PPID");
    cfg.dl = 2;
    LaunchProcess launcher(cfg);
    int one = 1;
    int out = launcher.makePipe(0, &one);
    launcher.launch();
    std::string text = readAll(out);
    // $PPID is the grandchild's parent. Were it this process, the launch would have been an
    // ordinary fork and not a detached one.
    if (text.rfind("grandchild ", 0) != 0 || text == "grandchild " + std::to_string(getpid()) + "\n")
      return 10;
    try {
      launcher.wait(nullptr, 0);
      return 11;
    } catch (plat::Exception&) {
    }
    try {
      launcher.createMonitor(nullptr);
      return 12;
    } catch (plat::Exception&) {
    }
    // The middle child was reaped; the grandchild is not ours.
    if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
      return 13;

    // With no pid to wait for, the error pipe is the only way this failure can reach the caller,
    // and it has to work across both forks.
    LaunchProcess::Config bad;
    bad.args = {"/nonexistent"};
    bad.dl = 2;
    LaunchProcess failing(bad);
    try {
      failing.launch();
      return 14;
    } catch (plat::SystemException& e) {
      return e.errorCode == ENOENT ? 0 : 15;
    }
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(LaunchProcess, ChildStartsWithDefaultActionsForHandledSignalsAndTheParentsMask) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    io::FdSelectManager manager(true);
    struct Ignore : os::SignalHandler::Callback {
      void signalReceived(int) override {}
    } ignore;
    os::SignalHandler* dispatcher = os::SignalHandler::instance();
    for (int s : {SIGINT, SIGTERM, SIGCHLD})
      dispatcher->setCallback(s, &ignore, true);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, nullptr);
    // SigBlk and SigCgt of the child's status: only SIGUSR2 (bit 11) blocked, nothing caught.
    LaunchProcess::Config cfg;
    cfg.args = {"cat", "/proc/self/status"};
    cfg.searchPath = true;
    Ran ran = run(cfg);
    size_t blk = ran.out.find("SigBlk:"), cgt = ran.out.find("SigCgt:");
    if (blk == std::string::npos || cgt == std::string::npos)
      return 12;
    // Cuts out just the two lines, each with its newline, so that the comparison below does not
    // depend on the rest of the status file.
    ran.out = ran.out.substr(blk, ran.out.find('\n', blk) + 1 - blk) +
              ran.out.substr(cgt, ran.out.find('\n', cgt) + 1 - cgt);
    sigset_t now;
    // With a null new set this only reads the mask. SIGCHLD must not be left blocked by the
    // launch, and the caller's own block of SIGUSR2 must still be there.
    sigprocmask(SIG_SETMASK, nullptr, &now);
    if (sigismember(&now, SIGCHLD) || !sigismember(&now, SIGUSR2))
      return 10;
    // A signal's bit is its number less one: SIGUSR2 is 12, and 1 << 11 is 800 in hexadecimal.
    return ran.out == "SigBlk:\t0000000000000800\nSigCgt:\t0000000000000000\n" ? 0 : 11;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(LaunchProcess, DetachLevelsHandTheChildToTheReaper) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    io::FdSelectManager manager(true);
    // Declared outside the block because the launcher that holds the pid is destroyed before the
    // check.
    pid_t pid;
    {
      LaunchProcess::Config cfg = shell("read x");
      cfg.dl = 1;
      LaunchProcess launcher(cfg);
      int zero = 0;
      int in = launcher.makePipe(1, &zero);
      launcher.launch();
      pid = launcher.child.pid;
      close(in);
    }  // at level 1 the destructor does not wait
    // kill() with signal 0 still succeeds on a zombie, so its failure means the child was reaped
    // and not merely finished. The loop has to run for that, as the reaper works from it.
    if (!testsupport::runLoopUntil(manager, [&] { return kill(pid, 0) != 0; }, 60000))
      return 10;

    LaunchProcess launcher(shell("exit 0"));
    launcher.launch();
    pid = launcher.child.pid;
    launcher.setDetachLevel(2);
    if (launcher.child.pid != -1)
      return 11;
    return testsupport::runLoopUntil(manager, [&] { return kill(pid, 0) != 0; }, 60000) ? 0 : 12;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(LaunchProcess, OutputToAFileTruncatesOrAppends) {
  testsupport::TempDir dir;
  std::string path = dir / "log";
  // The order matters because both passes use one file: two truncating runs leave one copy of the
  // output, then two appending runs add to it, giving three.
  for (bool append : {false, true}) {
    for (int i = 0; i < 2; ++i) {
      LaunchProcess launcher(shell("echo out; echo err >&2"));
      launcher.redirectOutputToFile(path.c_str(), append);
      launcher.launch();
      EXPECT_TRUE(launcher.wait(nullptr, -1));
    }
    EXPECT_EQ(testsupport::readFile(path), append ? "out\nerr\nout\nerr\nout\nerr\n" : "out\nerr\n");
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LaunchProcessDeathTest, CallerErrorsAreAssertions) {
  // This style starts the test program afresh for each death test instead of continuing in a plain
  // fork, which suits a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::function<void()> misuse;
    const char* text;
  };
  const Case cases[] = {
      {[] {
         LaunchProcess l(shell("exit 0"));
         l.launch();
         l.launch();
       },
       "Assertion '!used' failed at base/os/unix/LaunchProcess"},
      {[] {
         LaunchProcess::Config cfg;
         cfg.args = {"bin/sh"};
         LaunchProcess(cfg).launch();
       },
       "Assertion 'isAbsolutePath\\(cfg.args\\[0\\]\\)' failed"},
      {[] { LaunchProcess(shell("exit 0")).redirectDup2(7, 8); },
       "Assertion 'i != childDup.end\\(\\)' failed at .*: redirectDup2: fd 7 not redirected"},
      {[] {
         LaunchProcess::Config cfg = shell("exit 0");
         cfg.dl = 1;
         LaunchProcess(cfg).setDetachLevel(0);
       },
       "Assertion 'dl >= cfg.dl' failed"},
  };
  // The expected texts are regular expressions, which is why the parentheses and brackets in them
  // are escaped.
  for (const Case& c : cases)
    EXPECT_DEATH(c.misuse(), c.text);
}

TEST(forkDetached, GrandchildRunsInANewSessionWithoutLeadingItAndTheMiddleChildIsGone) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    // As a subreaper this process inherits the grandchild once the middle child is gone.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
      return 10;
    int fds[2];
    if (pipe(fds) != 0)
      return 11;
    pid_t caller = getpid();
    // Returns in two processes. The grandchild takes this branch and must leave with _exit(), or
    // it would run the rest of the test a second time.
    if (os::forkDetached(nullptr)) {
      pid_t self = getpid();
      pid_t sid = getsid(0);
      // The second value is 1 only if the session differs from the caller's and its id is not the
      // grandchild's own pid, so the grandchild does not lead it. A process that is not a session
      // leader cannot acquire a controlling terminal.
      pid_t report[2] = {self, sid != getsid(caller) && sid != self ? 1 : 0};
      [[maybe_unused]] ssize_t n = write(fds[1], report, sizeof(report));
      _exit(0);
    }
    // Catches a middle child that returned from forkDetached instead of exiting inside it.
    if (getpid() != caller)
      _exit(12);
    // With this copy closed, a grandchild that dies without reporting gives end of file below
    // instead of a read that hangs.
    close(fds[1]);
    pid_t report[2] = {0, 0};
    if (read(fds[0], report, sizeof(report)) != sizeof(report))
      return 13;
    if (report[1] != 1)
      return 14;
    int status = 0;
    if (waitpid(report[0], &status, 0) != report[0] || !WIFEXITED(status))
      return 15;
    // The middle child was reaped by forkDetached itself.
    if (waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD)
      return 16;
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(forkDetached, WorksWithSigchldIgnoredAndKeepsThatSetting) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    // With SIGCHLD ignored the kernel discards finished children by itself, so a plain waitpid()
    // for the middle child would fail with ECHILD and lose its status.
    signal(SIGCHLD, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0)
      return 10;
    if (os::forkDetached(nullptr)) {
      struct sigaction sa;
      sigaction(SIGCHLD, nullptr, &sa);
      // The setting is inherited through both forks, so the grandchild tells whether it still saw
      // the signal as ignored.
      char inherited = sa.sa_handler == SIG_IGN ? 'i' : 'd';
      [[maybe_unused]] ssize_t n = write(fds[1], &inherited, 1);
      _exit(0);
    }
    close(fds[1]);
    char inherited = 0;
    if (read(fds[0], &inherited, 1) != 1 || inherited != 'i')
      return 11;
    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    return sa.sa_handler == SIG_IGN ? 0 : 12;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(forkDetached, AFailedSecondForkIsReportedNotTakenForSuccess) {
  // An account with no other processes, allowed two: the first fork succeeds, the second fails.
  const uid_t uid = testsupport::unusedUid + 17;
  testsupport::ChildEnd end = testsupport::runAsUser(uid, uid, [] {
    // The limit counts the user's processes: this one is the first, the middle child the second,
    // and the grandchild would be the third, so that fork fails with EAGAIN.
    rlimit limit = {2, 2};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0)
      return 10;
    int failures = 0;
    try {
      if (os::forkDetached(nullptr))
        _exit(0);
    } catch (plat::SystemException& e) {
      failures += e.errorCode == EAGAIN && strncmp(e.message, "fork: ", 6) == 0;
    }
    // The launcher supplies an error pipe, so the failure takes the other route, as a record
    // instead of an exit status. There is room for its middle child only because the earlier one
    // was reaped.
    LaunchProcess::Config cfg = shell("exit 0");
    cfg.dl = 2;
    LaunchProcess launcher(cfg);
    try {
      launcher.launch();
    } catch (plat::SystemException& e) {
      failures += e.errorCode == EAGAIN && strncmp(e.message, "fork: ", 6) == 0;
    }
    return failures == 2 ? 0 : 20 + failures;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(reportExecError, WritesOneRecordAndExitsWithOne) {
  struct Case {
    std::string text;
    std::string sent;
  };
  const std::string longText(300, 'x');
  // The 300-character text is cut to 255, the largest value its one-byte length can hold.
  const Case cases[] = {{"execve(/nope)", "execve(/nope)"}, {longText, longText.substr(0, 255)}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testsupport::ChildEnd end = testsupport::runInChild([&]() -> int {
      close(fds[0]);
      os::reportExecError(&fds[1], ENOENT, c.text.c_str());
    });
    // The parent's copy of the write end has to go before reading, or readAll() would wait for an
    // end of file that cannot come.
    close(fds[1]);
    std::string record = readAll(fds[0]);
    close(fds[0]);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 1);
    // For the first case this is 18 bytes: 0, 0, 0, 2 for ENOENT, then the length 13, then the
    // text. The explicit 4 keeps the leading zero bytes, which would otherwise end the string at
    // once.
    EXPECT_EQ(record, std::string("\0\0\0\x02", 4) + static_cast<char>(c.sent.size()) + c.sent);
  }
}

TEST(closeFrom, ClosesFromTheNumberAndSparesTheKeptOnes) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    for (int fd : {20, 21, 22, 23, 40})
      dup2(0, fd);
    // 5 lies below the start and changes nothing. Of those opened above, 21 and 23 go, 22 and 40
    // are spared, and 20 is below the range.
    os::closeFromExcept(21, {5, 22, 40});
    bool ok = fcntl(20, F_GETFD) != -1 && fcntl(21, F_GETFD) == -1 && fcntl(22, F_GETFD) != -1 &&
              fcntl(23, F_GETFD) == -1 && fcntl(40, F_GETFD) != -1;
    os::closeFrom(3);
    for (int fd : {3, 20, 22, 40})
      ok = ok && fcntl(fd, F_GETFD) == -1;
    return ok && fcntl(2, F_GETFD) != -1 ? 0 : 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

// Looks at numbers below 1024 only, enough to compare two counts taken in the same process.
// F_GETFD fails on a number that is not open and has no side effect.
int countFds() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd)
    n += fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST(ensureStdFds, OpensDevNullOnMissingStandardDescriptors) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    // Descriptor 1 stays open between the two gaps, so both have to be found and filled
    // separately.
    close(0);
    close(2);
    int before = countFds();
    os::ensureStdFds();
    char path[64] = "";
    for (int fd : {0, 2}) {
      // A flag value of 0 means close-on-exec is not set, so a program started later inherits the
      // descriptor. The buffer starts zeroed and one byte is held back, which keeps the link text
      // terminated.
      if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path) - 1) < 0 ||
          strcmp(path, "/dev/null") != 0 || fcntl(fd, F_GETFD) != 0)
        return 10 + fd;
    }
    // Nothing else was left open.
    return countFds() == before + 2 ? 0 : 13;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

} // namespace
