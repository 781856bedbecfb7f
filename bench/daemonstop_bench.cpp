// What the daemon's stop takes for a deep or a fast-growing tree under the core: a chain of 1000
// helpers (each in a session of its own, deaf to SIGTERM) and a fork bomb held to 300 processes by
// RLIMIT_NPROC (a chain whose newest member forks again as soon as a place is free). Each is
// stopped with every round reaching the whole tree through pidfds, beside the baseline in the same
// run: the rounds that reach one level per round, as each parent dies and its child is adopted
// (what a kernel without pidfds gets). Each stop runs in a pid namespace of its own, with its own
// /proc and 1500 other sleeping processes that every round lists; its end ends whatever the stop
// left. Time is the stop's wall time from its SIGTERM, which waits 2 s for the tree to end by
// itself; the counters are whether the stop ended the tree (1) or gave up after its bound of 20 s
// after the first SIGKILL (0), and how many processes it left running.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "apps/unix/qivserver-x11-serviced/ServerLauncher.h"
#include "base/os/AppLoop.h"

namespace {

constexpr int otherProcesses = 1500;

struct Stopped {
  double seconds = 0;
  int clean = 0;
  int left = 0;
};

// The daemon's part, as the namespace's second process: starts the stand-in core in mode, waits
// until it is ready (and a bomb has filled its places), then times the stop.
Stopped launchAndStop(const std::string& mode, const std::string& folder, bool treeHandles) {
  os::AppLoop loop;
  serviced::ServerLauncher launcher;
  launcher.treeHandles = treeHandles;
  launcher.corePath = (folder + "/core").c_str();
  const std::string log = folder + "/core.log";
  setenv("QIV_STUBCORE_MODE", mode.c_str(), 1);
  setenv("QIV_STUBCORE_LOG", log.c_str(), 1);
  launcher.timerExpired(&launcher.restartTimer);
  Stopped result;
  auto ready = [&] {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 6 && line.compare(line.size() - 6, 6, " ready") == 0)
        return true;
    }
    return false;
  };
  for (int i = 0; i < 12000 && !ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto start = std::chrono::steady_clock::now();
  result.clean = launcher.stop() ? 1 : 0;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Everything but this process, the namespace's init and the other processes.
  for (const os::ProcStat& process : os::listProcesses())
    result.left += process.ended ? 0 : 1;
  result.left -= otherProcesses + 2;
  return result;
}

// Runs launchAndStop in a pid namespace of its own and hands its result back.
bool stopInNamespace(const std::string& mode, bool treeHandles, Stopped* result) {
  char folderName[] = "/tmp/qiv-bench-XXXXXX";
  if (!mkdtemp(folderName))
    return false;
  const std::string folder = folderName;
  std::filesystem::copy_file(QIV_STUBCORE_PATH, folder + "/core");
  chmod((folder + "/core").c_str(), 0755);
  int fds[2];
  if (pipe(fds) != 0)
    return false;
  pid_t outer = fork();
  if (outer == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
      _exit(10);
    pid_t init = fork();
    if (init != 0) {
      waitpid(init, nullptr, 0);
      _exit(0);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      _exit(11);
    for (int i = 0; i < otherProcesses; ++i) {
      if (fork() == 0) {
        pause();
        _exit(0);
      }
    }
    pid_t daemon = fork();
    if (daemon == 0) {
      Stopped stopped = launchAndStop(mode, folder, treeHandles);
      (void)!write(fds[1], &stopped, sizeof(stopped));
      _exit(0);
    }
    waitpid(daemon, nullptr, 0);
    // Ends the namespace: what the stop left, and the other processes.
    _exit(0);
  }
  close(fds[1]);
  bool read = ::read(fds[0], result, sizeof(*result)) == sizeof(*result);
  close(fds[0]);
  waitpid(outer, nullptr, 0);
  std::filesystem::remove_all(folder);
  return read;
}

void runStops(benchmark::State& state, const std::string& mode) {
  const bool treeHandles = state.range(0) != 0;
  if (treeHandles && !os::processHandlesAvailable()) {
    state.SkipWithError("no pidfds on this kernel");
    return;
  }
  Stopped total;
  for (auto _ : state) {
    Stopped stopped;
    if (!stopInNamespace(mode, treeHandles, &stopped)) {
      state.SkipWithError("the stop could not run (not root?)");
      return;
    }
    state.SetIterationTime(stopped.seconds);
    total.clean += stopped.clean;
    total.left += stopped.left;
  }
  state.counters["ended"] = benchmark::Counter(total.clean, benchmark::Counter::kAvgIterations);
  state.counters["left"] = benchmark::Counter(total.left, benchmark::Counter::kAvgIterations);
}

// Arg: 0 for the baseline (one level per round), 1 for the whole tree each round.
void BM_stopChainOf1000(benchmark::State& state) {
  runStops(state, "chain:1000+run");
}
BENCHMARK(BM_stopChainOf1000)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_stopForkBombOf300(benchmark::State& state) {
  runStops(state, "forkbomb:300:" + std::to_string(200000 + getpid() % 100000) + "+run");
}
BENCHMARK(BM_stopForkBombOf300)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
