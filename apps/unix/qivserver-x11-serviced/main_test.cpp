// The daemon end to end: a copy of it beside a stand-in server core in a folder of its own.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/unix/qivserver-x11-serviced/privateDev_test_helper.h"
#include "testsupport/Acl.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Polls cond every 20 ms for up to limit (generous: sanitizer builds on a loaded machine are slow).
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process that has ended is gone even while it waits, a zombie, for its parent; one whose main
// thread alone has ended shows as a zombie too, and runs on while it has other threads.
bool alive(pid_t pid) {
  waitpid(pid, nullptr, WNOHANG);  // reaps it when it became ours
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size())
    return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  int threads = 0;
  // The 20th field counts the threads; the state is the 3rd.
  for (int i = 3; i < 20 && fields >> field;)
    ++i;
  fields >> threads;
  return text[close + 2] != 'Z' || threads > 1;
}

// The command name the kernel shows for pid (ps, pgrep and the journal use it).
std::string commOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// The processes, zombies aside, whose environment holds entry (the daemons, cores and helpers of
// one test all inherit it).
std::vector<pid_t> tagged(const std::string& entry) {
  std::vector<pid_t> found;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      pid_t pid = atoi(e->d_name);
      std::ifstream in(std::string("/proc/") + e->d_name + "/environ");
      std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (pid > 0 && pid != getpid() &&
          ("\0" + env).find("\0" + entry + "\0") != std::string::npos && alive(pid))
        found.push_back(pid);
    }
    closedir(proc);
  }
  return found;
}

// Kills every process tagged with entry; true when there was one.
bool killTagged(const std::string& entry) {
  bool found = false;
  for (int round = 0; round < 10; ++round) {
    bool any = false;
    for (pid_t pid : tagged(entry))
      any = kill(pid, SIGKILL) == 0 || any;
    found = found || any;
    if (!any)
      break;
  }
  return found;
}

// The exit code of child pid, or 128 and the signal that ended it.
int relayedStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The state letter of pid in /proc/<pid>/stat (0 when it cannot be read).
char stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// The first child of pid (0 when none), as the test's /proc numbers it.
pid_t firstChild(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

// A preparation for Daemon::start that runs the daemon in a pid namespace of its own, under a
// stand-in init that ends with the daemon's status (as does the started process, the init's
// parent, so that the daemon is firstChild(firstChild(started))): whatever the
// daemon leaves in the namespace is killed with that init, also when the test kills the started
// process. With ownProc the namespace gets its own /proc (in a mount namespace of its own);
// without, /proc stays the test's, which numbers the namespace's processes otherwise. The init
// also starts that many other processes, sleeping beside the daemon as on a busy machine: of a
// small program, so that the namespace ends fast.
std::function<bool()> inPidNamespace(bool ownProc, int others = 0) {
  return [ownProc, others] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWPID | (ownProc ? CLONE_NEWNS : 0)) != 0)
      return false;
    pid_t init = fork();
    if (init != 0)
      _exit(init < 0 ? 124 : relayedStatus(init));
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (ownProc && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0))
      _exit(123);
    pid_t daemon = fork();
    if (daemon == 0)
      return true;
    if (others > 0 && daemon > 0 && fork() == 0) {
      const std::string count = std::to_string(others);
      execl(QIV_SLEEPER_PATH, QIV_SLEEPER_PATH, count.c_str(), nullptr);
      _exit(127);
    }
    _exit(daemon < 0 ? 124 : relayedStatus(daemon));
  };
}

// A file system of the test's own (FUSE, through a device node of its own) whose every lookup
// waits until the test answers it: once the kernel has handed a lookup to the test, the process
// that asked waits for the answer even after SIGKILL, so it outlives its SIGKILL for as long as
// the test wants. Each lookup held back is noted as a line with the name looked up in dir/held.
// Until release() the test answers none; after it, one every 2 s, oldest first (a process that
// was not killed just looks up again). Ending the object ends the file system's connection,
// as does end().
class HeldLookups {
public:
  explicit HeldLookups(const testsupport::TempDir& dir) : dir(dir) {
    std::string node = dir / "fuse";
    mkdir((dir / "mnt").c_str(), 0755);
    if (mknod(node.c_str(), S_IFCHR | 0600, makedev(10, 229)) == 0)
      fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0)
      server = testsupport::startChild([this] { return serve(); });
  }
  ~HeldLookups() { end(); }
  HeldLookups(const HeldLookups&) = delete;
  HeldLookups& operator=(const HeldLookups&) = delete;

  bool ready() const { return server > 0; }
  // For a process about to start the daemon: mounts the file system at dir/mnt in a mount
  // namespace of its own, which the daemon and its core inherit, and closes its copy of the
  // connection, which only the test is to hold.
  bool mount() const {
    std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    bool mounted = unshare(CLONE_NEWNS) == 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("qivtest", (dir / "mnt").c_str(), "fuse", MS_NOSUID | MS_NODEV,
                           options.c_str()) == 0;
    close(fd);
    return mounted;
  }
  void release() const { kill(server, SIGUSR1); }
  // Ends the file system's connection: every lookup still held back fails.
  void end() {
    if (server > 0) {
      kill(server, SIGKILL);
      testsupport::waitChild(server);
      server = -1;
    }
    if (fd >= 0)
      close(fd);
    fd = -1;
  }

private:
  static volatile sig_atomic_t releasing;

  int serve() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction action = {};
    action.sa_handler = [](int) { releasing = 1; };
    sigaction(SIGUSR1, &action, nullptr);
    std::deque<uint64_t> held;
    std::vector<char> buf(1 << 20);
    auto reply = [&](uint64_t unique, int error, const void* body, size_t size) {
      fuse_out_header out = {static_cast<uint32_t>(sizeof(out) + size), error, unique};
      iovec parts[2] = {{&out, sizeof(out)}, {const_cast<void*>(body), size}};
      return writev(fd, parts, body ? 2 : 1) >= 0;
    };
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      if (releasing && !held.empty() && std::chrono::steady_clock::now() >= next) {
        reply(held.front(), -ENOENT, nullptr, 0);
        held.pop_front();
        next = std::chrono::steady_clock::now() + 2s;
      }
      pollfd ready = {fd, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0)
        continue;
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
        // Not mounted yet.
        usleep(10000);
        continue;
      }
      const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
      if (in->opcode == FUSE_INIT) {
        const auto* init = reinterpret_cast<const fuse_init_in*>(in + 1);
        fuse_init_out out = {};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init->max_readahead;
        out.max_write = 4096;
        // Lookups in one folder wait for each other otherwise.
        out.flags = FUSE_PARALLEL_DIROPS;
        reply(in->unique, 0, &out, sizeof(out));
      } else if (in->opcode == FUSE_LOOKUP) {
        held.push_back(in->unique);
        std::ofstream(dir / "held", std::ios::app) << reinterpret_cast<const char*>(in + 1) << "\n";
      } else if (in->opcode != FUSE_INTERRUPT && in->opcode != FUSE_FORGET &&
                 in->opcode != FUSE_BATCH_FORGET) {
        reply(in->unique, -ENOSYS, nullptr, 0);
      }
    }
  }

  const testsupport::TempDir& dir;
  int fd = -1;
  pid_t server = -1;
};

volatile sig_atomic_t HeldLookups::releasing = 0;

class Daemon : public ::testing::Test {
protected:
  void SetUp() override {
    // Detached daemons become our children, so that the tests can reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    copy(QIV_DAEMON_PATH, daemon);
    copy(QIV_STUBCORE_PATH, dir / "tqivserver-x11-core");
    startWatchdog();
  }
  void TearDown() override {
    for (pid_t pid : started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::set<pid_t> noted;
    for (const std::string& line : lines(coreLog))
      noted.insert(std::stoi(line));
    // Pids of another namespace are that namespace's, which has ended with its init.
    if (notedInOwnNamespace) {
      for (pid_t pid : noted)
        EXPECT_FALSE(alive(pid)) << "core or helper " << pid << " left running";
    }
    // Whatever is still left goes now.
    close(watchdogFd);
    waitpid(watchdog, nullptr, 0);
  }

  // A process of its own that kills everything this test started once the test closes its pipe
  // or dies: detached daemons and their cores outlive a test program that crashed or was killed,
  // and no parent-death signal reaches them.
  void startWatchdog() {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string tag = "QIV_STUBCORE_LOG=" + coreLog;
    watchdog = fork();
    if (watchdog == 0) {
      setpgid(0, 0);  // not ended with the test by a signal to its group
      close(fds[1]);
      char byte;
      while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
      }
      killTagged(tag);
      _exit(0);
    }
    close(fds[0]);
    watchdogFd = fds[1];
  }

  static void copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
  }

  // Starts the daemon copy with args; its standard error goes to the file errors, its standard
  // input and output to /dev/null, unless prepare (run in the child before the exec; false ends
  // it) says otherwise.
  pid_t start(std::vector<std::string> args, const std::string& mode = "run", int uid = 0,
              const std::string& homeDir = "", const std::function<bool()>& prepare = nullptr) {
    args.insert(args.begin(), daemon);
    pid_t pid = fork();
    if (pid == 0) {
      int err = open(errors.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
      dup2(err, 2);
      int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(null, 0);
      dup2(null, 1);
      setenv("QIV_STUBCORE_MODE", mode.c_str(), 1);
      setenv("QIV_STUBCORE_LOG", coreLog.c_str(), 1);
      if (prepare && !prepare())
        _exit(125);
      std::string homeVar = homeDir.empty() ? home : homeDir;
      if (uid && (setenv("HOME", homeVar.c_str(), 1) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
        _exit(126);
      std::vector<char*> argv;
      for (std::string& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    started.push_back(pid);
    return pid;
  }

  // The exit code, or minus the signal; -1000 when it did not end in time.
  int waitExit(pid_t pid, std::chrono::milliseconds limit = 20s) {
    int status = 0;
    bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended)
      return -1000;
    started.erase(std::remove(started.begin(), started.end(), pid), started.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  std::string errorText() {
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The noted lines whose word after the pid is word ("" for the start lines "<pid> -service").
  std::vector<std::string> noted(const std::string& word = "") {
    std::vector<std::string> found;
    for (const std::string& line : lines(coreLog)) {
      size_t blank = line.find(' ');
      std::string what = blank == std::string::npos ? "" : line.substr(blank + 1);
      if (word.empty() ? what.rfind("-", 0) == 0 : what.rfind(word, 0) == 0)
        found.push_back(line);
    }
    return found;
  }
  std::vector<std::string> coreStarts() { return noted(); }

  // Whether a child of this test (the reaper of whatever a daemon leaves) runs in process group
  // group; the ended ones are reaped.
  static bool runsInGroup(pid_t group) {
    for (;;) {
      siginfo_t info = {};
      if (waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
      if (info.si_pid == 0)
        return true;
      waitpid(info.si_pid, nullptr, 0);
    }
  }

  // Ends and reaps what a failed stop left: every process tagged with this test, and what runs in
  // the groups of the noted helpers (a forker that changes its pid every millisecond), each group
  // killed only while a child of this test in it keeps its number from being reused. Unreaped, a
  // forker's generations would use up the machine's pids. Only once the daemons are reaped.
  void endLeftovers() {
    EXPECT_TRUE(waitFor([&] {
      bool left = false;
      for (const std::string& line : noted("helper")) {
        pid_t group = std::stoi(line);
        if (runsInGroup(group)) {
          kill(-group, SIGKILL);
          left = true;
        }
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      for (pid_t pid : tagged("QIV_STUBCORE_LOG=" + coreLog)) {
        kill(pid, SIGKILL);
        left = true;
      }
      return !left;
    }));
  }

  testsupport::TempDir dir;
  std::string daemon = dir / "qivserver-x11-serviced";
  std::string pidFile = dir / "run/daemon.pid";
  std::string coreLog = dir / "core.log";
  std::string errors = dir / "errors";
  std::string home = dir / "home";
  std::vector<pid_t> started;
  pid_t watchdog = -1;
  int watchdogFd = -1;
  bool notedInOwnNamespace = true; // the pids that the core and its helpers note
  const std::string fgArgs = "fg=1";
  const std::string logArgs = "Log=*:stderr:100";
};

TEST_F(Daemon, HelpPrintsTheUsageAndEndsWithOne) {
  pid_t pid = start({"-help"});
  EXPECT_EQ(waitExit(pid), 1);
  // The usage goes to standard output, which is /dev/null here; nothing is an error.
  EXPECT_EQ(errorText(), "");
  EXPECT_TRUE(coreStarts().empty());
}

TEST_F(Daemon, InTheForegroundItRunsTheCoreAndStopsItOnSigterm) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs});
  // The core notes its start, then its descriptors.
  ASSERT_TRUE(waitFor([&] { return noted("fds").size() == 1; })) << errorText();
  ASSERT_EQ(coreStarts().size(), 1u);
  std::string start = coreStarts()[0];
  EXPECT_EQ(start.substr(start.find(' ')), " -service");
  EXPECT_EQ(lines(pidFile), std::vector<std::string>{std::to_string(pid)});
  // The core inherits the three standard descriptors and nothing else of the daemon.
  pid_t core = std::stoi(start);
  EXPECT_EQ(noted("fds")[0], std::to_string(core) + " fds 0 1 2");
  // Named after its program (cut to 15 bytes, as the kernel keeps it), as it was executed by path.
  EXPECT_EQ(commOf(core), std::string("tqivserver-x11-core").substr(0, 15));
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_FALSE(alive(core));
  EXPECT_EQ(noted("term"), std::vector<std::string>{std::to_string(core) + " term"});
  EXPECT_FALSE(std::filesystem::exists(pidFile));
  EXPECT_NE(errorText().find("Got signal SIGTERM"), std::string::npos) << errorText();
}

TEST_F(Daemon, ACoreThatIgnoresSigtermIsKilled) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs}, "ignoreterm");
  ASSERT_TRUE(waitFor([&] { return coreStarts().size() == 1; })) << errorText();
  pid_t core = std::stoi(coreStarts()[0]);
  kill(pid, SIGINT);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_TRUE(waitFor([&] { return !alive(core); }));
}

TEST_F(Daemon, ACoreThatEndsOrCannotStartIsStartedAgain) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs}, "exit:3");
  ASSERT_TRUE(waitFor([&] { return coreStarts().size() == 2; }, 30s)) << errorText();
  EXPECT_NE(errorText().find("Server exited with status 3, restarting in 5s"), std::string::npos);
  // Without the core program the launch fails and is retried the same way.
  std::filesystem::remove(dir / "tqivserver-x11-core");
  ASSERT_TRUE(waitFor(
      [&] { return errorText().find("Error launching server: ") != std::string::npos; }, 30s));
  std::string missing = "Error launching server: open(" + dir / "tqivserver-x11-core" +
                        "): No such file or directory";
  EXPECT_NE(errorText().find(missing), std::string::npos) << errorText();
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
}

// Detached: the starting process ends with 0 once the daemon runs; a second daemon finds the
// pid file locked and its starting process ends with 1.
TEST_F(Daemon, DetachesAndASecondDaemonIsRefused) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t first = start({"PidFile=" + pidFile, logArgs});
  EXPECT_EQ(waitExit(first), 0) << errorText();
  ASSERT_TRUE(waitFor([&] { return lines(pidFile).size() == 1; }));
  pid_t daemonPid = std::stoi(lines(pidFile)[0]);
  EXPECT_NE(daemonPid, first);
  started.push_back(daemonPid);
  ASSERT_TRUE(waitFor([&] { return coreStarts().size() == 1; })) << errorText();

  pid_t second = start({"PidFile=" + pidFile, logArgs});
  EXPECT_EQ(waitExit(second), 1);
  EXPECT_NE(errorText().find("Already running"), std::string::npos) << errorText();
  EXPECT_EQ(lines(pidFile), std::vector<std::string>{std::to_string(daemonPid)});

  kill(daemonPid, SIGTERM);
  EXPECT_EQ(waitExit(daemonPid), 0);
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

// A pid file path naming anything but an earlier pid file of root's is refused and left alone.
TEST_F(Daemon, APidFilePathNamingSomethingElseIsRefused) {
  mkdir((dir / "run").c_str(), 0755);
  ASSERT_EQ(mkfifo(pidFile.c_str(), 0666), 0);
  ASSERT_EQ(chmod(pidFile.c_str(), 0666), 0);
  pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs});
  EXPECT_EQ(waitExit(pid), 1);
  EXPECT_NE(errorText().find(pidFile + " is not a regular file"), std::string::npos) << errorText();
  struct stat st;
  ASSERT_EQ(lstat(pidFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_TRUE(coreStarts().empty());
}

// A pid file beyond a folder that another account can change is refused: that account could make
// the folder a link to another folder, where root would take over and remove a file of its own.
TEST_F(Daemon, APidFileBeyondAFolderAnotherAccountCanChangeIsRefused) {
  mkdir((dir / "victim").c_str(), 0755);
  std::string victim = dir.write("victim/daemon.pid", "keep\n");
  mkdir((dir / "user").c_str(), 0755);
  ASSERT_EQ(chown((dir / "user").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "user/run").c_str()), 0);
  ASSERT_EQ(lchown((dir / "user/run").c_str(), 65534, 65534), 0);
  pid_t pid = start({"fg=1", "PidFile=" + dir / "user/run/daemon.pid", logArgs});
  EXPECT_EQ(waitExit(pid), 1);
  EXPECT_NE(errorText().find(dir / "user is not a folder of root that only root can write"),
            std::string::npos)
      << errorText();
  EXPECT_EQ(testsupport::readFile(victim), "keep\n");
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(coreStarts().empty());
}

// A pid file left behind by a daemon that was killed: another account reading it, even under a
// read lock, does not keep the next daemon from starting.
TEST_F(Daemon, AReadLockOnALeftOverPidFileDoesNotStopTheStart) {
  chmod(dir.path().c_str(), 0755);
  mkdir((dir / "run").c_str(), 0755);
  dir.write("run/daemon.pid", "999999\n");
  testsupport::BackgroundChild reader(testsupport::readLockAs(pidFile, 65534));
  ASSERT_EQ(reader.result, "locked");
  pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs});
  ASSERT_TRUE(waitFor([&] { return coreStarts().size() == 1 || !alive(pid); })) << errorText();
  EXPECT_EQ(lines(pidFile), std::vector<std::string>{std::to_string(pid)}) << errorText();
  struct stat st;
  ASSERT_EQ(stat(pidFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

// The core runs as root: from a folder, or as a file, that another account can write it is not
// started. It starts once the folder's permissions are mended, or the file is replaced by a new
// one (whoever opened the old one while it was writable could write it still after a chmod).
TEST_F(Daemon, TheCoreStartsOnlyWhereOnlyRootCanWrite) {
  testsupport::TempDir run;  // the pid file's folder must not be the one made writable below
  std::string core = dir / "tqivserver-x11-core";
  struct Case {
    std::string path;
    mode_t mode;
    std::string refusal;
  } cases[] = {
      {dir.path(), 0775, " is not a folder of root that only root can write"},
      {core, 0757,
       " is not a file of root that only root can write (replace it with a new file: changing "
       "its mode does not shut out who opened it)"}};
  for (const Case& c : cases) {
    std::filesystem::remove(errors);
    std::filesystem::remove(coreLog);
    ASSERT_EQ(chown(c.path.c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    pid_t pid = start({"fg=1", "PidFile=" + run / "daemon.pid", logArgs});
    std::string refused = "Error launching server: " + c.path + c.refusal + ", restarting in 5s";
    EXPECT_TRUE(waitFor([&] { return errorText().find(refused) != std::string::npos; }))
        << errorText();
    EXPECT_TRUE(coreStarts().empty()) << c.path;
    if (c.path == core) {
      copy(QIV_STUBCORE_PATH, dir / "new-core");
      ASSERT_EQ(rename((dir / "new-core").c_str(), core.c_str()), 0);
    } else {
      ASSERT_EQ(chmod(c.path.c_str(), 0700), 0);
    }
    EXPECT_TRUE(waitFor([&] { return coreStarts().size() == 1; }, 30s)) << errorText();
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
  }
}

// The core is reached by a walk from "/": a folder of another account anywhere above it refuses
// it, as does a link of another account; a core installed as a link of root runs.
TEST_F(Daemon, TheCoreIsReachedOnlyThroughFoldersAndLinksOfRoot) {
  testsupport::TempDir run;
  std::string core = "tqivserver-x11-core";
  auto folder = [&](const std::string& name, uid_t uid) {
    ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / name).c_str(), uid, uid), 0);
  };
  auto link = [&](const std::string& name, uid_t uid) {
    ASSERT_EQ(symlink(("../lib/" + core).c_str(), (dir / (name + "/" + core)).c_str()), 0);
    ASSERT_EQ(lchown((dir / (name + "/" + core)).c_str(), uid, uid), 0);
  };
  // In a folder of root that only root can write, under a folder of the user's.
  folder("user", 65534);
  folder("user/bin", 0);
  copy(QIV_STUBCORE_PATH, dir / ("user/bin/" + core));
  // Installed as bin/<core> -> ../lib/<core>, the link root's or the user's.
  for (const char* top : {"root", "other"}) {
    for (const char* sub : {"", "/bin", "/lib"})
      folder(top + std::string(sub), 0);
    copy(QIV_STUBCORE_PATH, dir / (top + ("/lib/" + core)));
  }
  link("root/bin", 0);
  link("other/bin", 65534);
  struct Case {
    std::string folder;
    std::string refusal;  // empty: the core runs
  } cases[] = {
      {"user/bin", dir / "user is not a folder of root that only root can write"},
      {"root/bin", ""},
      {"other/bin", dir / ("other/bin/" + core) + " is a link that does not belong to root"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(errors);
    std::filesystem::remove(coreLog);
    daemon = dir / (c.folder + "/qivserver-x11-serviced");
    copy(QIV_DAEMON_PATH, daemon);
    pid_t pid = start({fgArgs, "PidFile=" + run / "daemon.pid", logArgs});
    if (c.refusal.empty()) {
      ASSERT_TRUE(waitFor([&] { return noted("file").size() == 1; })) << c.folder << errorText();
      EXPECT_EQ(noted("file")[0], coreStarts()[0].substr(0, coreStarts()[0].find(' ')) + " file 0");
    } else {
      std::string refused = "Error launching server: " + c.refusal + ", restarting in 5s";
      EXPECT_TRUE(waitFor([&] { return errorText().find(refused) != std::string::npos; }))
          << errorText();
      EXPECT_TRUE(coreStarts().empty()) << c.folder;
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << c.folder;
  }
}

// A core that is a script (an administrator's wrapper) runs, by the path that was checked: the
// interpreter gets that path as $0, and the kernel names the process after it.
TEST_F(Daemon, ACoreThatIsAScriptRunsByItsPath) {
  testsupport::TempDir run;
  std::string core =
      dir.write("tqivserver-x11-core",
                "#!/bin/sh\n"
                "echo \"$$ script $0 $(cat /proc/$$/comm) $*\" >>\"$QIV_STUBCORE_LOG\"\n"
                "exec sleep 60\n",
                0755);
  pid_t pid = start({fgArgs, "PidFile=" + run / "daemon.pid", logArgs});
  ASSERT_TRUE(waitFor([&] { return noted("script").size() == 1; })) << errorText();
  std::string ran = noted("script")[0];
  EXPECT_EQ(ran.substr(ran.find(' ')), " script " + core + " tqivserver-x11- -service");
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0) << errorText();
}

// A folder that others can add to takes a file of root that another account moves in (a
// sticky folder, even root's): the core's own folder must be one that only root can write.
TEST_F(Daemon, TheCoresOwnFolderMustNotTakeFilesOfOthers) {
  constexpr uid_t user = 65534;
  testsupport::TempDir run;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string sticky = dir / "sticky", mine = dir / "mine";
  ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), user, user), 0);
  copy(QIV_STUBCORE_PATH, mine + "/program");  // root's, mode 0755
  daemon = sticky + "/qivserver-x11-serviced";
  copy(QIV_DAEMON_PATH, daemon);
  testsupport::ChildEnd moved = testsupport::runAsUser(user, user, [&] {
    return rename((mine + "/program").c_str(), (sticky + "/tqivserver-x11-core").c_str()) == 0
               ? 0
               : errno;
  });
  ASSERT_TRUE(moved.exited && moved.code == 0) << "the user could not move the file in";
  pid_t pid = start({fgArgs, "PidFile=" + run / "daemon.pid", logArgs});
  std::string refused = "Error launching server: " + sticky + " is not a folder of root";
  EXPECT_TRUE(waitFor([&] { return errorText().find(refused) != std::string::npos; }))
      << errorText();
  EXPECT_TRUE(coreStarts().empty()) << "the file the user moved in ran as root";
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
}

// The core may sit behind as many links of root as the kernel follows (40), beside the daemon
// as anywhere; one more is refused with the walk's own error.
TEST_F(Daemon, ACoreBehindFortyLinksOfRootRuns) {
  testsupport::TempDir run;
  std::string core = dir / "tqivserver-x11-core";
  std::filesystem::create_directories(dir / "lib");
  std::filesystem::rename(core, dir / "lib/core");
  struct Case {
    int links;
    bool runs;
  } cases[] = {{30, true}, {40, true}, {41, false}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "links");
    std::filesystem::remove(core);
    std::filesystem::remove(errors);
    std::filesystem::remove(coreLog);
    std::filesystem::create_directories(dir / "links");
    // core -> links/1 -> ... -> links/<links - 1> -> lib/core
    for (int i = 1; i < c.links; ++i) {
      std::string target = i + 1 < c.links ? std::to_string(i + 1) : "../lib/core";
      std::filesystem::create_symlink(target, dir / ("links/" + std::to_string(i)));
    }
    std::filesystem::create_symlink(c.links > 1 ? "links/1" : "lib/core", core);
    pid_t pid = start({fgArgs, "PidFile=" + run / "daemon.pid", logArgs});
    if (c.runs) {
      EXPECT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << c.links << errorText();
    } else {
      std::string refused = "Error launching server: open(" + dir / "links/40" +
                            "): Too many levels of symbolic links";
      EXPECT_TRUE(waitFor([&] { return errorText().find(refused) != std::string::npos; }))
          << errorText();
      EXPECT_TRUE(coreStarts().empty());
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << c.links;
  }
}

// Also for an account whose home is missing: the daemon makes no profile folder first.
TEST_F(Daemon, RefusesToRunWithoutRoot) {
  chmod(dir.path().c_str(), 0755);
  mkdir(home.c_str(), 0755);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  for (const std::string& homeDir : {home, std::string("/nonexistent")}) {
    std::filesystem::remove(errors);
    close(open(errors.c_str(), O_CREAT | O_WRONLY, 0666));
    chmod(errors.c_str(), 0666);
    pid_t pid = start({"fg=1", "PidFile=" + pidFile}, "run", 65534, homeDir);
    EXPECT_EQ(waitExit(pid), 1) << homeDir;
    EXPECT_EQ(errorText(), "Program must be run as root\n") << homeDir;
  }
  EXPECT_TRUE(coreStarts().empty());
}

// A core that ignores SIGTERM keeps the daemon in its stop for two seconds; a second signal then
// must not end the daemon before the core is gone and the pid file removed.
TEST_F(Daemon, ASecondSignalDuringTheStopIsHeldOff) {
  mkdir((dir / "run").c_str(), 0755);
  for (int second : {SIGTERM, SIGINT}) {
    pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs}, "ignoreterm");
    ASSERT_TRUE(waitFor([&] { return coreStarts().size() == 1; })) << errorText();
    pid_t core = std::stoi(coreStarts()[0]);
    kill(pid, SIGTERM);
    std::this_thread::sleep_for(500ms);  // the scenario: a signal repeated half a second later
    kill(pid, second);
    EXPECT_EQ(waitExit(pid), 0) << errorText();
    EXPECT_TRUE(waitFor([&] { return !alive(core); })) << "core " << core << " left running";
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    std::filesystem::remove(coreLog);
  }
}

// The core leads a session of its own: neither it nor its helpers can move into another group of
// the daemon's session (another job of the shell that started it in the foreground), which the
// stop would end with the core's.
TEST_F(Daemon, TheCoreRunsInASessionOfItsOwn) {
  mkdir((dir / "run").c_str(), 0755);
  testsupport::BackgroundChild otherJob([] { return setpgid(0, 0) == 0 ? "" : "!"; });
  ASSERT_EQ(otherJob.result, "");
  pid_t job = otherJob.pid;
  pid_t pid =
      start({fgArgs, "PidFile=" + pidFile, logArgs}, "joingroup:" + std::to_string(job) + "+run");
  ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << errorText();
  pid_t core = std::stoi(coreStarts()[0]);
  EXPECT_EQ(getsid(core), core);
  EXPECT_EQ(getpgid(core), core);
  EXPECT_NE(getsid(core), getsid(pid));
  for (const std::string& line : noted("join"))
    EXPECT_EQ(line.substr(line.find(' ')), std::string(" join ") + strerror(EPERM)) << line;
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0) << errorText();
  EXPECT_TRUE(alive(job)) << "the stop ended another group of the daemon's session";
}

// The core leads a process group of its own: helpers it leaves behind are stopped when it ends,
// before the next core starts, and with the daemon.
TEST_F(Daemon, NoHelperOfTheCoreOutlivesItsCoreOrTheDaemon) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs}, "helper");
  ASSERT_TRUE(waitFor([&] { return noted("helper").size() == 2; })) << errorText();
  pid_t first = std::stoi(noted("helper")[0]);
  EXPECT_FALSE(alive(first)) << "helper of the first core left running";
  // The second core has exited too: its helper goes before a third core starts, or with the
  // daemon's stop, whichever comes first.
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0) << errorText();
  for (const std::string& line : noted("helper"))
    EXPECT_FALSE(alive(std::stoi(line))) << line;
}

// A core that runs on leaves a helper too: the daemon's stop ends both.
TEST_F(Daemon, TheStopEndsTheCoresWholeGroup) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs}, "helper+run");
  ASSERT_TRUE(waitFor([&] { return noted("helper").size() == 1 && coreStarts().size() == 1; }))
      << errorText();
  pid_t helper = std::stoi(noted("helper")[0]);
  pid_t core = std::stoi(coreStarts()[0]);
  EXPECT_TRUE(alive(helper));
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0) << errorText();
  EXPECT_FALSE(alive(core));
  EXPECT_FALSE(alive(helper)) << "helper left running";
}

// The stop reaches the core by its own pid, whatever group it has joined, and whatever its
// helpers left behind (adopted by the daemon); the daemon ends only once all of it is gone.
TEST_F(Daemon, TheStopReachesACoreOutsideItsGroupAndWhatItLeftBehind) {
  mkdir((dir / "run").c_str(), 0755);
  for (const char* mode : {"leavegroup:daemon+run", "leavegroup:helper+run", "orphan+run"}) {
    pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs}, mode);
    ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << mode << errorText();
    pid_t core = std::stoi(coreStarts()[0]);
    std::vector<std::string> helpers = noted("helper");
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << mode << errorText();
    // Gone by the time the daemon has ended.
    EXPECT_FALSE(alive(core)) << mode << ": core left running";
    EXPECT_EQ(noted("term"), std::vector<std::string>{std::to_string(core) + " term"}) << mode;
    for (const std::string& line : helpers)
      EXPECT_FALSE(alive(std::stoi(line))) << mode << ": helper left running";
    EXPECT_FALSE(std::filesystem::exists(pidFile)) << mode;
    std::filesystem::remove(coreLog);
  }
}

// Once the core is reaped its number may lead another user's group, so the stop signals the
// core's group only before it reaps the core. The core's helper ignores SIGTERM and keeps the
// group in being until its SIGKILL; a process of the test's joins the group as soon as the core
// has been reaped and must survive: both when the daemon stops and when the core ends by itself.
TEST_F(Daemon, TheCoresGroupIsNotSignalledOnceTheCoreIsReaped) {
  mkdir((dir / "run").c_str(), 0755);
  for (bool coreEnds : {false, true}) {
    pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs},
                      coreEnds ? "deafhelper" : "deafhelper+run");
    ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << errorText();
    pid_t core = std::stoi(coreStarts()[0]);
    pid_t helper = std::stoi(noted("helper")[0]);
    // The survivor echoes bytes: a reply to a byte sent after the stop shows that no signal that
    // kills it was sent before.
    int echo[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, echo), 0);
    pid_t survivor = fork();
    if (survivor == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(echo[0]);
      char byte;
      while (read(echo[1], &byte, 1) == 1 && write(echo[1], &byte, 1) == 1) {
      }
      _exit(0);
    }
    close(echo[1]);
    // Only here, lest the survivor's own call undo the move below.
    setpgid(survivor, survivor);
    if (!coreEnds)
      kill(pid, SIGTERM);
    // The core leads a session of its own, so the survivor can no longer join its group (setpgid
    // fails across sessions); the join is still tried, and the survivor must outlive the stop.
    std::string coreProc = "/proc/" + std::to_string(core);
    bool joined = false;
    int status = -1;
    EXPECT_TRUE(waitFor([&] {
      if (!joined && access(coreProc.c_str(), F_OK) != 0)
        joined = setpgid(survivor, core) == 0;
      if (coreEnds)
        return errorText().find("Server exited with status 0") != std::string::npos;
      return waitpid(pid, &status, WNOHANG) == pid;
    })) << errorText();
    char byte = 1;
    EXPECT_TRUE(send(echo[0], &byte, 1, MSG_NOSIGNAL) == 1 && recv(echo[0], &byte, 1, 0) == 1)
        << "the survivor " << (joined ? "joined the group and " : "") << "was killed"
        << (coreEnds ? " after the core ended" : " by the stop");
    EXPECT_FALSE(alive(helper)) << "helper left running";
    close(echo[0]);
    kill(survivor, SIGKILL);
    waitpid(survivor, nullptr, 0);
    if (coreEnds) {
      kill(pid, SIGTERM);
      EXPECT_EQ(waitExit(pid), 0);
    } else {
      started.erase(std::remove(started.begin(), started.end(), pid), started.end());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::filesystem::remove(coreLog);
    std::filesystem::remove(errors);
  }
}

// Processes outside the daemon's tree, in the pid namespace of a process of the test's, for the
// numbers that next gives (called in that namespace; false once there are no more): for each
// number a bystander that takes it as its pid (through the namespace's last pid, the namespace
// otherwise quiet) and leads a process group of it, noting "<number> took" or "<number> missed"
// to the file notes, and then, as a small program, "<number> SIGTERM from <sender>" for every
// SIGTERM it gets (SIGKILL it cannot note: it is found gone). The maker of the bystanders is the
// only child of the one process started here (firstChild(pid)), and their parent. With cpu 0 or
// above the maker and the bystanders run on that CPU alone, at a real-time priority where they
// may, until a bystander has taken its number: a number is taken before a process of normal
// priority on that CPU runs again.
pid_t startBystanders(pid_t inNamespaceOf, const std::function<bool(int*)>& next,
                      const std::string& notes, int cpu = -1) {
  return testsupport::startChild([=] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int ns = open(("/proc/" + std::to_string(inNamespaceOf) + "/ns/pid").c_str(), O_RDONLY);
    if (ns < 0 || setns(ns, CLONE_NEWPID) != 0)
      return 120;
    close(ns);
    pid_t maker = fork();
    if (maker != 0)
      return maker < 0 ? 121 : relayedStatus(maker);
    if (cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      const sched_param priority = {1};
      if (sched_setaffinity(0, sizeof(one), &one) != 0)
        _exit(123);
      sched_setscheduler(0, SCHED_FIFO, &priority);
    }
    auto note = [&](const std::string& line) {
      std::ofstream(notes, std::ios::app) << line << "\n";
    };
    // Spawned without a copy of this program's memory (which would make each slow to start and
    // to end), each leads a group of its own and has SIGTERM blocked from before its exec on.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &term);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    for (int number; next(&number);) {
      std::ofstream("/proc/sys/kernel/ns_last_pid") << number - 1;
      std::string program = QIV_SLEEPER_PATH, option = "-note", file = notes;
      std::string tag = std::to_string(number);
      char* argv[] = {program.data(), option.data(), file.data(), tag.data(), nullptr};
      pid_t bystander = -1;
      const bool took = posix_spawn(&bystander, argv[0], nullptr, &attr, argv, environ) == 0 &&
                        bystander == number;
      if (!took && bystander > 0) {
        kill(bystander, SIGKILL);
        waitpid(bystander, nullptr, 0);
      }
      note(tag + (took ? " took" : " missed"));
      // The number is taken: the rest may wait for the CPU as any process does.
      const sched_param normal = {0};
      if (took && cpu >= 0)
        sched_setscheduler(bystander, SCHED_OTHER, &normal);
    }
    for (;;)
      pause();
  });
}

// The notes of startBystanders: how many took their number or missed it, and the signals they
// noted.
struct BystanderNotes {
  explicit BystanderNotes(const std::string& notes) {
    for (const std::string& line : lines(notes)) {
      if (line.find(" took") != std::string::npos)
        ++took;
      else if (line.find(" missed") != std::string::npos)
        ++missed;
      else if (line.find(" from ") != std::string::npos)
        signalled.push_back(line);
    }
  }
  int took = 0;
  int missed = 0;
  std::vector<std::string> signalled;
};

// How many of the bystanders that startBystanders made run on.
int bystandersRunning(pid_t started) {
  const pid_t maker = firstChild(started);
  std::ifstream below("/proc/" + std::to_string(maker) + "/task/" + std::to_string(maker) +
                      "/children");
  int running = 0;
  for (pid_t bystander; below >> bystander;)
    running += alive(bystander) ? 1 : 0;
  return running;
}

// The core's helpers include orphans that the daemon has adopted, each the last member of a group
// whose leader has ended. As the stop's first round signals a helper below the core, that helper
// stops the daemon (SIGSTOP); meanwhile every orphan leaves its group and, in the daemon's pid
// namespace but outside its tree, a bystander takes each freed number as its pid and leads a group
// of it; then the daemon goes on. Groups are signalled right after the listing, each only while a
// child of the daemon belongs to it or leads it: no bystander is signalled, by SIGTERM or SIGKILL,
// and the stop ends everything of the core's with 0. (A chain behind the stopping helper keeps the
// daemon busy until the SIGSTOP lands. The stop's clock runs on while the daemon is held, and
// gives up 22 s after its start: the hold must be short on a busy machine too.)
TEST_F(Daemon, AGroupIsSignalledOnlyWhileTheDaemonHoldsItsNumber) {
  mkdir((dir / "run").c_str(), 0755);
  notedInOwnNamespace = false;
  constexpr int orphans = 100;
  const std::string mode =
      "chain:300+grouporphans:" + std::to_string(orphans) + ":" + dir.path() + "+stopper+run";
  pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs}, mode, 0, "", inPidNamespace(true));
  ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << errorText();
  std::vector<int> groups;
  for (const std::string& line : noted("orphan"))
    groups.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
  ASSERT_EQ(groups.size(), static_cast<size_t>(orphans));
  const pid_t init = firstChild(pid), daemonPid = firstChild(init);
  ASSERT_EQ(kill(daemonPid, SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return noted("stopped").size() == 1 && stateOf(daemonPid) == 'T'; }))
      << errorText();
  std::ofstream(dir / "leave").close();
  ASSERT_TRUE(waitFor([&] { return noted("left").size() == static_cast<size_t>(orphans); }));
  const std::string notes = dir / "bystanders";
  size_t given = 0;
  auto nextGroup = [&](int* number) {
    if (given == groups.size())
      return false;
    *number = groups[given++];
    return true;
  };
  pid_t bystanders = startBystanders(init, nextGroup, notes);
  ASSERT_TRUE(waitFor([&] { return lines(notes).size() == static_cast<size_t>(orphans); }));
  EXPECT_EQ(BystanderNotes(notes).took, orphans) << "numbers not taken";
  // The namespace's init is held, so that the daemon's end does not end the namespace before the
  // bystanders are counted.
  ASSERT_EQ(kill(init, SIGSTOP), 0);
  ASSERT_TRUE(waitFor([&] { return stateOf(init) == 'T'; }));
  ASSERT_EQ(kill(daemonPid, SIGCONT), 0);
  EXPECT_TRUE(waitFor([&] { return stateOf(daemonPid) == 'Z'; })) << errorText();
  const std::vector<std::string> signalled = BystanderNotes(notes).signalled;
  EXPECT_EQ(signalled.size(), 0u) << "bystanders signalled, the first: "
                                  << (signalled.empty() ? "" : signalled[0]);
  EXPECT_EQ(bystandersRunning(bystanders), orphans) << "bystanders killed";
  kill(init, SIGCONT);
  EXPECT_EQ(waitExit(pid), 0) << errorText();
  EXPECT_EQ(errorText().find("still running"), std::string::npos) << errorText();
  testsupport::waitChild(bystanders);
}

// As the stop signals each of 200 adopted orphans, each the last member of a group whose leader
// has ended, the orphan leaves that group for a session of its own, and a bystander in the
// daemon's pid namespace, outside its tree, takes the freed number at once as its pid and leads
// a group of it. A loaded machine may let all that happen between two calls of the daemon's:
// here the daemon, the orphans and the bystanders share one CPU, the orphans and the bystanders
// at a real-time priority where the system lets them, so that each number is taken before the
// daemon's next call. The group a child belongs to is signalled before the child and the group
// it leads: no bystander gets a signal of the daemon's, and the stop ends the core's tree with 0.
TEST_F(Daemon, AChildThatLeavesItsGroupOnItsSigtermHasHadTheGroupsSignalFirst) {
  mkdir((dir / "run").c_str(), 0755);
  notedInOwnNamespace = false;
  constexpr int orphans = 200;
  const std::string freed = dir / "freed";
  ASSERT_EQ(mkfifo(freed.c_str(), 0600), 0);
  // The CPU this test runs on now: tests run side by side take different ones.
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  auto onOneCpu = [cpu] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0 && inPidNamespace(true)();
  };
  const std::string mode = "termorphans:" + std::to_string(orphans) + ":" + dir.path() + "+run";
  pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs}, mode, 0, "", onOneCpu);
  ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << errorText();
  ASSERT_EQ(noted("orphan").size(), static_cast<size_t>(orphans));
  const pid_t init = firstChild(pid), daemonPid = firstChild(init);
  // Held open here too, so that no orphan finds the FIFO without a reader.
  const int numbers = open(freed.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(numbers, 0);
  auto nextFreed = [numbers](int* number) {
    std::string line;
    for (char c; read(numbers, &c, 1) == 1; line += c) {
      if (c == '\n') {
        *number = std::stoi(line);
        return true;
      }
    }
    return false;
  };
  const std::string notes = dir / "bystanders";
  pid_t bystanders = startBystanders(init, nextFreed, notes, cpu);
  ASSERT_TRUE(waitFor([&] {
    const pid_t maker = firstChild(bystanders);
    return maker && stateOf(maker) == 'S';
  }));
  // The namespace's init is held, so that the daemon's end does not end the namespace before the
  // bystanders are counted.
  ASSERT_EQ(kill(init, SIGSTOP), 0);
  ASSERT_TRUE(waitFor([&] { return stateOf(init) == 'T'; }));
  ASSERT_EQ(kill(daemonPid, SIGTERM), 0);
  EXPECT_TRUE(waitFor([&] { return stateOf(daemonPid) == 'Z'; })) << errorText();
  EXPECT_EQ(noted("left").size(), static_cast<size_t>(orphans)) << errorText();
  EXPECT_TRUE(waitFor([&] {
    const BystanderNotes seen(notes);
    return seen.took + seen.missed == orphans;
  }));
  const BystanderNotes seen(notes);
  EXPECT_EQ(seen.took, orphans) << "numbers not taken";
  EXPECT_EQ(seen.signalled.size(), 0u)
      << seen.signalled.size() << " bystanders signalled, the first: "
      << (seen.signalled.empty() ? "" : seen.signalled[0]);
  EXPECT_EQ(bystandersRunning(bystanders), seen.took) << "bystanders killed";
  kill(init, SIGCONT);
  EXPECT_EQ(waitExit(pid), 0) << errorText();
  EXPECT_EQ(errorText().find("still running"), std::string::npos) << errorText();
  close(numbers);
  testsupport::waitChild(bystanders);
}

// A log line to a standard error whose reader has gone fails quietly: the daemon runs on, then
// stops its core and removes its pid file as usual.
TEST_F(Daemon, AStandardErrorWithoutReaderDoesNotEndTheDaemon) {
  mkdir((dir / "run").c_str(), 0755);
  auto brokenStderr = [] {
    int fds[2];
    return pipe(fds) == 0 && dup2(fds[1], 2) == 2 && close(fds[0]) == 0 && close(fds[1]) == 0;
  };
  pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs}, "run", 0, "", brokenStderr);
  ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; }));
  pid_t core = std::stoi(coreStarts()[0]);
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_FALSE(alive(core));
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

// Signals that the starter blocked or ignored reach neither the daemon, which still stops on
// SIGTERM and SIGINT, nor the core, which starts with nothing blocked or ignored (SIGPIPE, which
// the daemon ignores, included).
TEST_F(Daemon, TheStartersSignalStateIsNotInherited) {
  mkdir((dir / "run").c_str(), 0755);
  auto starter = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return sigprocmask(SIG_BLOCK, &set, nullptr) == 0 && signal(SIGUSR1, SIG_IGN) != SIG_ERR &&
           signal(SIGCHLD, SIG_IGN) != SIG_ERR;
  };
  struct Case {
    bool fg;
    int stopSignal;
  } cases[] = {{true, SIGTERM}, {false, SIGINT}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"PidFile=" + pidFile, logArgs};
    if (c.fg)
      args.push_back(fgArgs);
    pid_t pid = start(args, "run", 0, "", starter);
    if (!c.fg) {
      EXPECT_EQ(waitExit(pid), 0) << errorText();
      ASSERT_TRUE(waitFor([&] { return lines(pidFile).size() == 1; }));
      pid = std::stoi(lines(pidFile)[0]);
      started.push_back(pid);
    }
    ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << errorText();
    std::string core = coreStarts()[0].substr(0, coreStarts()[0].find(' '));
    EXPECT_EQ(noted("signals")[0], core + " signals 0000000000000000 0000000000000000") << c.fg;
    kill(pid, c.stopSignal);
    EXPECT_EQ(waitExit(pid), 0) << c.fg;
    std::filesystem::remove(coreLog);
  }
}

// Closed standard descriptors become /dev/null before anything else is opened: the start report
// still reaches the starter, the pid file holds nothing but the pid, and the core gets all three.
TEST_F(Daemon, ClosedStandardDescriptorsAreReplaced) {
  mkdir((dir / "run").c_str(), 0755);
  struct Case {
    bool fg;
    std::vector<int> closed;
  } cases[] = {{true, {2}}, {true, {0, 1, 2}}, {false, {0, 1}}, {false, {0, 1, 2}}};
  for (const Case& c : cases) {
    auto closeThem = [&] {
      for (int fd : c.closed)
        close(fd);
      return true;
    };
    std::vector<std::string> args = {"PidFile=" + pidFile, logArgs};
    if (c.fg)
      args.push_back(fgArgs);
    std::string what = (c.fg ? "fg, closed" : "detached, closed") + std::to_string(c.closed.size());
    pid_t pid = start(args, "run", 0, "", closeThem);
    if (!c.fg) {
      EXPECT_EQ(waitExit(pid), 0) << what;
      ASSERT_TRUE(waitFor([&] { return lines(pidFile).size() == 1; })) << what;
      pid = std::stoi(lines(pidFile)[0]);
      started.push_back(pid);
    }
    ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << what;
    std::string core = coreStarts()[0].substr(0, coreStarts()[0].find(' '));
    EXPECT_EQ(noted("fds")[0], core + " fds 0 1 2") << what;
    EXPECT_EQ(lines(pidFile), std::vector<std::string>{std::to_string(pid)}) << what;
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << what;
    std::filesystem::remove(coreLog);
  }
}

// Settings beside the program count only when no account but root can write them. Policy
// settings there (which win over the command line) name another pid file.
TEST_F(Daemon, ConfigurationBesideTheProgramMustBeRootsAlone) {
  mkdir((dir / "run").c_str(), 0755);
  std::filesystem::create_directories(dir / "qiv/policy.d");
  std::string planted = dir / "planted.pid";
  dir.write("qiv/policy.d/tqivserver-x11-serviced", "PidFile=" + planted + "\n");
  // A folder or the file itself writable by others: ignored; both root's alone: obeyed.
  struct Case {
    mode_t folder, file;
    bool obeyed;
    bool acl;  // the file also grants uid 65534 write access
  } cases[] = {{0755, 0644, true, false}, {0777, 0644, false, false}, {0755, 0666, false, false},
               // root's own group counts as others too
               {0775, 0644, false, false}, {0755, 0664, false, false}, {0755, 0644, false, true}};
  std::string file = dir / "qiv/policy.d/tqivserver-x11-serviced";
  for (const Case& c : cases) {
    chmod((dir / "qiv/policy.d").c_str(), c.folder);
    testsupport::removeAcl(file.c_str());
    chmod(file.c_str(), c.file);
    if (c.acl && !testsupport::grantWriteAcl(file.c_str(), 65534)) {
      ASSERT_EQ(errno, ENOTSUP) << strerror(errno);
      std::cout << "skipping the ACL case: no ACLs on the file system of " << file << "\n";
      continue;
    }
    size_t cores = coreStarts().size() + 1;
    pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs});
    std::string used = c.obeyed ? planted : pidFile;
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(used); })) << errorText();
    // The core runs once the daemon's signal handling is in place.
    ASSERT_TRUE(waitFor([&] { return coreStarts().size() == cores; })) << errorText();
    EXPECT_EQ(std::filesystem::exists(c.obeyed ? pidFile : planted), false);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
  }
}

// The two service set-ups: in the foreground under a service manager whose standard error is the
// journal (a stream socket that JOURNAL_STREAM names), the daemon logs to the journal; detached,
// its standard error is /dev/null and it logs to syslog (a private /dev/log).
TEST_F(Daemon, BothServiceSetUpsLogWhereAUserCanReadThem) {
  mkdir((dir / "run").c_str(), 0755);
  std::filesystem::create_directories(dir / "runfs/systemd/system");
  mkdir((dir / "dev").c_str(), 0755);
  int devLog = testsupport::boundDatagramSocket(dir / "dev/log");
  ASSERT_GE(devLog, 0);
  for (bool fg : {true, false}) {
    int journal[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
    auto asService = [&] {
      struct stat st;
      return dup2(journal[1], 2) == 2 && fstat(2, &st) == 0 &&
             setenv("JOURNAL_STREAM",
                    (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
                    1) == 0 &&
             testsupport::privateDev(dir) &&
             mount((dir / "runfs").c_str(), "/run", nullptr, MS_BIND, nullptr) == 0;
    };
    std::vector<std::string> args = {"PidFile=" + pidFile};
    if (fg)
      args.push_back("fg=1");
    pid_t pid = start(args, "exit:3", 0, "", asService);
    close(journal[1]);
    int daemonPid = pid;
    if (!fg) {
      EXPECT_EQ(waitExit(pid), 0) << errorText();
      ASSERT_TRUE(waitFor([&] { return lines(pidFile).size() == 1; }));
      daemonPid = std::stoi(lines(pidFile)[0]);
      started.push_back(daemonPid);
    }
    int from = fg ? journal[0] : devLog;
    std::string received;
    EXPECT_TRUE(waitFor([&] {
      pollfd p = {from, POLLIN, 0};
      char buf[4096];
      ssize_t n;
      while (poll(&p, 1, 0) == 1 && (n = recv(from, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        received.append(buf, n);
      return received.find("Server exited with status 3, restarting in 5s") != std::string::npos;
    })) << (fg ? "journal" : "syslog")
        << " got: " << received;
    if (fg) {
      EXPECT_EQ(received.rfind("<5>tqivserver-x11-serviced: Server exited", 0), 0u) << received;
    }
    kill(daemonPid, SIGTERM);
    EXPECT_EQ(waitExit(daemonPid), 0);
    close(journal[0]);
  }
  close(devLog);
}

// The configuration beside the program counts only when every folder from "/" down to it is
// root's alone (a folder of another account anywhere above lets that account swap in a tree of its
// own), and only for a regular file that is no link (a FIFO does not hold up the start, a socket or
// a device does not end it). A missing
// configuration folder is fine below a folder that passed. The policy file names another pid file,
// which wins over the command line.
TEST_F(Daemon, ConfigurationBesideTheProgramIsReachedOnlyThroughFoldersOfRootAlone) {
  chmod(dir.path().c_str(), 0755);
  mkdir((dir / "run").c_str(), 0755);
  // The configuration is read before the command line, so its errors go to the default
  // destination, syslog: here a private /dev/log.
  mkdir((dir / "dev").c_str(), 0755);
  int devLog = testsupport::boundDatagramSocket(dir / "dev/log");
  ASSERT_GE(devLog, 0);
  std::string logged;
  auto found = [&](const std::string& text) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(devLog, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
      logged.append(buf, n).append("\n");
    return logged.find(text) != std::string::npos;
  };
  struct Case {
    std::string name;
    bool userAbove;  // the program's folder, root's alone, is in a folder of uid 65534
    // "file", "link" (of root, to a file of root's alone), "fifo", "socket", "device" (a
    // terminal's numbers), or "" for no qiv/ folder
    std::string policy;
    bool obeyed;
  } cases[] = {{"root", false, "file", true},      {"userabove", true, "file", false},
               {"rootnoqiv", false, "", false},    {"usernoqiv", true, "", false},
               {"link", false, "link", false},     {"fifo", false, "fifo", false},
               {"socket", false, "socket", false}, {"device", false, "device", false}};
  for (const Case& c : cases) {
    std::string base = dir / c.name;
    std::string bin = base + "/bin";
    std::filesystem::create_directories(bin);
    chmod(base.c_str(), 0755);
    chmod(bin.c_str(), 0755);
    if (c.userAbove) {
      ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
    }
    daemon = bin + "/qivserver-x11-serviced";
    copy(QIV_DAEMON_PATH, daemon);
    copy(QIV_STUBCORE_PATH, bin + "/tqivserver-x11-core");
    std::string planted = dir / (c.name + ".pid");
    std::string file = bin + "/qiv/policy.d/tqivserver-x11-serviced";
    if (!c.policy.empty()) {
      std::filesystem::create_directories(bin + "/qiv/policy.d");
      std::string text = "PidFile=" + planted + "\n";
      if (c.policy == "link")
        ASSERT_EQ(symlink(dir.write(c.name + ".policy", text).c_str(), file.c_str()), 0);
      else if (c.policy == "fifo")
        ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
      else if (c.policy == "socket")
        ASSERT_EQ(close(testsupport::boundDatagramSocket(file)), 0);
      else if (c.policy == "device")
        ASSERT_EQ(mknod(file.c_str(), S_IFCHR | 0644, makedev(5, 0)), 0);
      else
        dir.write(c.name + "/bin/qiv/policy.d/tqivserver-x11-serviced", text);
    }
    logged.clear();
    size_t cores = coreStarts().size();
    pid_t pid = start({"fg=1", "PidFile=" + pidFile}, "run", 0, "",
                      [&] { return testsupport::privateDev(dir); });
    ASSERT_TRUE(waitFor([&] {
      return std::filesystem::exists(planted) || std::filesystem::exists(pidFile);
    })) << c.name
        << ": " << errorText();
    EXPECT_TRUE(std::filesystem::exists(c.obeyed ? planted : pidFile)) << c.name;
    // The launcher starts (or refuses) the core once the daemon's signal handling is in place.
    ASSERT_TRUE(waitFor([&] {
      return coreStarts().size() > cores || found("Error launching server");
    })) << c.name
        << ": " << logged;
    std::string refusal = c.userAbove ? base + " is not a folder of root"
                          : c.policy != "file" && !c.policy.empty()
                              ? file + " is not a file of root"
                              : "";
    EXPECT_EQ(found("Ignoring configuration: " + refusal), !refusal.empty())
        << c.name << ": " << logged;
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << c.name;
    std::filesystem::remove(pidFile);
    std::filesystem::remove(planted);
  }
  close(devLog);
}

// The catalogue files in the qiv folder beside the program are reached and judged as the
// configuration there: the one of root's tree, whatever its length, is shown by "-help"; one in a
// qiv folder of another account, or a FIFO of another account under the catalogue's name (which
// would hold up the start for ever once opened), is ignored with a logged line.
TEST_F(Daemon, CataloguesBesideTheProgramCountOnlyWhereRootAloneCanWrite) {
  chmod(dir.path().c_str(), 0755);
  mkdir((dir / "dev").c_str(), 0755);
  int devLog = testsupport::boundDatagramSocket(dir / "dev/log");
  ASSERT_GE(devLog, 0);
  std::string qiv = dir / "qiv";
  std::string file = qiv + "/strings.en.po";
  std::string usage = dir / "usage";
  const std::string planted =
      "msgid \"qivserverx11d_usage_commands_list\"\nmsgstr \"Planted commands:\"\n";
  std::string padding;  // some 300 KB of entries before it, many times the read buffer
  for (int i = 0; i < 4000; ++i)
    padding += "msgid \"qivserverx11d_padding_" + std::to_string(i) + "\"\nmsgstr \"" +
               std::string(40, 'p') + "\"\n\n";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool shown;
    std::string refusal;  // what the logged line names as refused
  } cases[] = {
      {"root's", [&] { dir.write("qiv/strings.en.po", planted); }, true, ""},
      {"root's, long", [&] { dir.write("qiv/strings.en.po", padding + planted); }, true, ""},
      {"qiv folder of another account",
       [&] {
         dir.write("qiv/strings.en.po", planted);
         ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
         ASSERT_EQ(chown(qiv.c_str(), 65534, 65534), 0);
       },
       false, qiv + " is not a folder of root"},
      {"FIFO of another account",
       [&] {
         ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
         ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
       },
       false, file + " is not a file of root"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(qiv);
    mkdir(qiv.c_str(), 0755);
    c.prepare();
    std::string logged;
    pid_t pid = start({"-help"}, "run", 0, "", [&] {
      int out = open(usage.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      unsetenv("LANGUAGE");
      unsetenv("LANG");
      return out >= 0 && dup2(out, 1) == 1 && setenv("LC_ALL", "C", 1) == 0 &&
             testsupport::privateDev(dir);
    });
    EXPECT_EQ(waitExit(pid), 1) << c.name << ": " << errorText();
    std::string printed = testsupport::readFile(usage);
    EXPECT_EQ(printed.find("\nPlanted commands:\n") != std::string::npos, c.shown)
        << c.name << ": " << printed;
    EXPECT_NE(printed.find("PidFile"), std::string::npos) << c.name << ": " << printed;
    char buf[4096];
    ssize_t n;
    while ((n = recv(devLog, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
      logged.append(buf, n).append("\n");
    EXPECT_EQ(logged.find("Ignoring configuration: " + c.refusal) != std::string::npos,
              !c.refusal.empty())
        << c.name << ": " << logged;
  }
  close(devLog);
}

// Another account that swaps the folder holding the program with a tree of its own, again and
// again, never gets its settings applied by root: the usage that "-help" prints shows the value
// each parameter has after the configuration files.
TEST_F(Daemon, SwappingTheProgramsFolderNeverLendsRootAnotherAccountsSettings) {
  chmod(dir.path().c_str(), 0755);
  std::string user = dir / "user";
  std::string bin = user + "/bin";
  std::string swapped = user + "/own";
  mkdir(user.c_str(), 0755);
  ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
  mkdir(bin.c_str(), 0755);
  daemon = bin + "/qivserver-x11-serviced";
  copy(QIV_DAEMON_PATH, daemon);
  std::string planted = dir / "planted.pid";
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  struct Swapper {
    ~Swapper() {
      kill(pid, SIGKILL);
      testsupport::waitChild(pid);
    }
    pid_t pid;
  } swapper{testsupport::startChild([&] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      return 126;
    std::filesystem::create_directories(swapped + "/qiv/policy.d");
    std::ofstream(swapped + "/qiv/policy.d/tqivserver-x11-serviced")
        << "PidFile=" << planted << "\n";
    if (write(ready[1], "", 1) != 1)
      return 1;
    for (;;)
      renameat2(AT_FDCWD, bin.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
  })};
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  std::string usage = dir / "usage";
  auto toUsage = [&] {
    int out = open(usage.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    return out >= 0 && dup2(out, 1) == 1;
  };
  int helped = 0;  // starts that ran the daemon: the others found the other tree at exec
  for (int i = 0; i < 300; ++i) {
    std::filesystem::remove(usage);
    int code = waitExit(start({"-help"}, "run", 0, "", toUsage));
    std::string printed = testsupport::readFile(usage);
    ASSERT_EQ(printed.find(planted), std::string::npos) << "start " << i;
    if (code == 1 && printed.find("PidFile") != std::string::npos)
      ++helped;
  }
  EXPECT_GE(helped, 30);
}

// Descriptors that the starter left open are closed at once: the daemon does not keep them, in
// either mode, so a pipe's reader sees its end as soon as the starter has let go of it.
TEST_F(Daemon, DescriptorsLeftOpenByTheStarterAreClosed) {
  mkdir((dir / "run").c_str(), 0755);
  for (bool fg : {true, false}) {
    int leak[2];
    ASSERT_EQ(pipe2(leak, O_CLOEXEC), 0);
    std::string leakedFile = dir / "leaked";
    auto leaveOpen = [&] {
      int file = open(leakedFile.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      // dup2 makes the copies inheritable.
      return file >= 0 && dup2(leak[1], 200) == 200 && dup2(leak[1], 700) == 700 &&
             dup2(file, 701) == 701;
    };
    std::vector<std::string> args = {"PidFile=" + pidFile, logArgs};
    if (fg)
      args.push_back(fgArgs);
    pid_t pid = start(args, "run", 0, "", leaveOpen);
    close(leak[1]);
    if (!fg) {
      EXPECT_EQ(waitExit(pid), 0) << errorText();
      ASSERT_TRUE(waitFor([&] { return lines(pidFile).size() == 1; }));
      pid = std::stoi(lines(pidFile)[0]);
      started.push_back(pid);
    }
    ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << errorText();
    struct stat leaked;
    ASSERT_EQ(fstat(leak[0], &leaked), 0);
    std::string leakedPipe = "pipe:[" + std::to_string(leaked.st_ino) + "]";
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
      std::string target = std::filesystem::read_symlink(entry.path());
      EXPECT_TRUE(target != leakedPipe && target != leakedFile)
          << (fg ? "fg: " : "detached: ") << entry.path().filename() << " -> " << target;
    }
    char byte;
    ASSERT_EQ(fcntl(leak[0], F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(read(leak[0], &byte, 1), 0) << "the pipe is still held";
    close(leak[0]);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
    std::filesystem::remove(coreLog);
  }
}

// A chain of 300 helpers, each the child of the one before, in a session of its own and deaf to
// SIGTERM: each round of the stop reaches the whole chain, and the daemon ends only once the last
// member is gone. (Deeper chains take long to build on a busy machine: each level waits for its
// turn to run before it forks the next.)
TEST_F(Daemon, TheStopEndsADeepChainOfHelpers) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs}, "chain:300+run");
  ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << errorText();
  EXPECT_EQ(noted("helper").size(), 300u);
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid, 60s), 0) << errorText();
  EXPECT_EQ(tagged("QIV_STUBCORE_LOG=" + coreLog), std::vector<pid_t>{}) << "left running";
  endLeftovers();
}

// A chain of helpers as above, but each has ended its main thread and runs on in another, which
// takes SIGTERM and notes it: /proc shows each as a zombie. Each round of the stop reaches the
// whole chain all the same: every helper has its SIGTERM, and the daemon ends with 0 once the
// last one is gone. (100 levels: a sanitizer build makes each thread slow to start.)
TEST_F(Daemon, TheStopReachesHelpersWhoseMainThreadHasEnded) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs}, "threadchain:100+run");
  ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << errorText();
  std::set<std::string> helpers;
  for (const std::string& line : noted("helper"))
    helpers.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(helpers.size(), 100u);
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid, 60s), 0) << errorText();
  std::set<std::string> termed;
  for (const std::string& line : noted("term")) {
    if (helpers.count(line.substr(0, line.find(' '))))
      termed.insert(line);
  }
  EXPECT_EQ(termed.size(), helpers.size()) << "helpers that had their SIGTERM";
  EXPECT_EQ(tagged("QIV_STUBCORE_LOG=" + coreLog), std::vector<pid_t>{}) << "left running";
  endLeftovers();
}

// A helper whose generations each fork the next and end every millisecond, all in one process
// group: whichever generation the stop finds, the newest sits in the group of the one just
// killed. Several stops, with generations that end on SIGTERM and with deaf ones.
TEST_F(Daemon, TheStopEndsAHelperThatForksAwayEveryMillisecond) {
  mkdir((dir / "run").c_str(), 0755);
  for (const char* mode : {"flee+run", "deafflee+run", "flee+run", "deafflee+run"}) {
    pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs}, mode);
    ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << mode << errorText();
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << mode << errorText();
    EXPECT_FALSE(runsInGroup(std::stoi(noted("helper")[0]))) << mode << ": a generation runs on";
    EXPECT_EQ(tagged("QIV_STUBCORE_LOG=" + coreLog), std::vector<pid_t>{}) << mode << ": left";
    endLeftovers();
    std::filesystem::remove(coreLog);
  }
}

// A signal that lands as soon as the pid file is made, before the daemon's handling of signals
// is set up, is handled as any other: SIGTERM ends the daemon with 0 and the pid file removed,
// SIGHUP is only logged. The signal is sent on the file's creation, again and again, since its
// timing against the start-up is the machine's.
TEST_F(Daemon, ASignalAsSoonAsThePidFileIsMadeIsHandled) {
  mkdir((dir / "run").c_str(), 0755);
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (dir / "run").c_str(), IN_CREATE), 0);
  // Waits for the creation of the pid file.
  auto created = [&] {
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      pollfd p = {watch, POLLIN, 0};
      if (poll(&p, 1, 100) != 1)
        continue;
      alignas(inotify_event) char buf[4096];
      ssize_t n = read(watch, buf, sizeof(buf));
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buf + at);
        if (event->len && strcmp(event->name, "daemon.pid") == 0)
          return true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return false;
  };
  for (int signal : {SIGTERM, SIGHUP}) {
    for (int run = 0; run < 20; ++run) {
      std::filesystem::remove(errors);
      pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs});
      ASSERT_TRUE(created()) << errorText();
      kill(pid, signal);
      int status = 0;
      if (signal == SIGHUP) {
        bool ended = false;
        EXPECT_TRUE(waitFor([&] {
          ended = waitpid(pid, &status, WNOHANG) == pid;
          return ended || errorText().find("Got signal SIGHUP") != std::string::npos;
        })) << errorText();
        if (ended) {
          started.erase(std::remove(started.begin(), started.end(), pid), started.end());
          ADD_FAILURE() << "SIGHUP in run " << run << " ended the daemon"
                        << (WIFSIGNALED(status) ? " by the signal" : "");
          std::filesystem::remove(pidFile);
          continue;
        }
        kill(pid, SIGTERM);
      }
      EXPECT_EQ(waitExit(pid), 0) << strsignal(signal) << " in run " << run;
      EXPECT_FALSE(std::filesystem::exists(pidFile)) << strsignal(signal) << " in run " << run;
      std::filesystem::remove(pidFile);
      std::filesystem::remove(coreLog);
    }
  }
  close(watch);
}

// A fork bomb under the core (a chain held to 300 processes by RLIMIT_NPROC, deaf to SIGTERM, whose
// newest member forks again as soon as a place is free) is ended: each round of the stop kills
// every member it lists. The core ends at once: the stop before the next start ends the bomb,
// and so does the daemon's own stop of the next one, which then ends with 0. In a pid namespace of
// its own, whose end would end a bomb left behind, with 1500 other processes that each round of
// the stop lists; the bomb's uid is no account's and this test's alone, so that no other test's
// processes take its places.
TEST_F(Daemon, TheStopEndsAForkBomb) {
  mkdir((dir / "run").c_str(), 0755);
  notedInOwnNamespace = false;
  const std::string bomb = "forkbomb:300:" + std::to_string(200000 + getpid() % 100000);
  pid_t pid =
      start({fgArgs, "PidFile=" + pidFile, logArgs}, bomb, 0, "", inPidNamespace(true, 1500));
  const std::string left = "Server processes still running after SIGKILL: ";
  ASSERT_TRUE(waitFor([&] {
    return errorText().find("Server exited with status 0, restarting in 5s") != std::string::npos;
  })) << errorText();
  EXPECT_EQ(errorText().find(left), std::string::npos) << errorText();
  ASSERT_TRUE(waitFor([&] { return noted("helper").size() == 2; }, 30s)) << errorText();
  ASSERT_EQ(kill(firstChild(firstChild(pid)), SIGTERM), 0);
  EXPECT_EQ(waitExit(pid, 60s), 0) << errorText();
  EXPECT_EQ(errorText().find(left), std::string::npos) << errorText();
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

// Processes of the core's tree that outlive their SIGKILL (each waits in the kernel for an answer
// from a file system of the test's) keep the stop from ending. The first core ends: the stop
// before the next start gives up once nothing has ended for 5 s after its SIGKILL, naming what
// is left, and the start still comes. Then the test answers one of them every 2 s, so that
// something ends all the time: the daemon's own stop gives up 20 s after its first SIGKILL, and
// the daemon ends with 1. In a pid namespace of its own, whose end ends what is left once the
// test's file system has gone.
TEST_F(Daemon, AStopThatSigkillCannotFinishEndsInTimeAndFails) {
  mkdir((dir / "run").c_str(), 0755);
  notedInOwnNamespace = false;
  HeldLookups lookups(dir);
  ASSERT_TRUE(lookups.ready()) << strerror(errno);
  pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs}, "stuck:12:" + dir.path() + "+run", 0,
                    "", [&] { return lookups.mount() && inPidNamespace(true)(); });
  const std::string left = "Server processes still running after SIGKILL: ";
  auto count = [&](const std::string& text) {
    std::string log = errorText();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  };
  // The core's helpers are all held once it is ready; it is the daemon's only child then.
  ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << errorText();
  pid_t daemonPid = firstChild(firstChild(pid));
  ASSERT_EQ(kill(firstChild(daemonPid), SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return count("Server exited with status 0, restarting in 5s"); }))
      << errorText();
  EXPECT_EQ(count(left + "12 ("), 1) << errorText();
  ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 2; })) << errorText();
  lookups.release();
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(daemonPid, SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return count(left) == 2; })) << errorText();
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 20s);
  // What is left ends with the namespace once the test's file system has gone.
  lookups.end();
  EXPECT_EQ(waitExit(pid), 1) << errorText();
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

// With a /proc of another pid namespace the stop cannot list what the core left: the daemon says
// so when it starts, and once the core is reaped the kernel still knows a child (an orphan deaf
// to SIGTERM, in a session of its own), so the stop ends with the line that names none and the
// daemon with 1.
TEST_F(Daemon, WithAProcOfAnotherPidNamespaceAStopThatLeavesOrphansFails) {
  mkdir((dir / "run").c_str(), 0755);
  notedInOwnNamespace = false;
  pid_t pid = start({fgArgs, "PidFile=" + pidFile, logArgs}, "deaforphan+run", 0, "",
                    inPidNamespace(false));
  ASSERT_TRUE(waitFor([&] { return noted("ready").size() == 1; })) << errorText();
  EXPECT_NE(errorText().find("/proc does not show this daemon's pid namespace"), std::string::npos)
      << errorText();
  ASSERT_EQ(kill(firstChild(firstChild(pid)), SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 1) << errorText();
  EXPECT_NE(errorText().find("Server processes still running after SIGKILL: (not listed in /proc)"),
            std::string::npos)
      << errorText();
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

} // namespace
