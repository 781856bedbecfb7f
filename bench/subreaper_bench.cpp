// What one SIGCHLD costs the daemon with N other processes on the machine (arg): reaping the
// ended child by the kernel's word (waitid, then waitpid by pid) beside the baseline, the earlier
// scan of all of /proc for the daemon's children. The counter is the share of a core that 100
// such ends a second would cost, in percent.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include "base/io/FdSelectManager.h"
#include "base/os/unix/Subreaper.h"

namespace {

// n processes that are not ours, sleeping until the object ends them.
class Others {
public:
  explicit Others(int n) {
    int ready[2];
    if (pipe(ready) != 0)
      throw std::runtime_error("pipe");
    holder = fork();
    if (holder == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int i = 0; i < n; ++i) {
        if (fork() == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          pause();
          _exit(0);
        }
      }
      (void)!write(ready[1], "", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte;
    bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started)
      throw std::runtime_error("the other processes did not start");
  }
  ~Others() {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }

private:
  pid_t holder = -1;
};

// Forks a child that ends at once and waits until it has, untimed.
void childEnded(benchmark::State& state) {
  state.PauseTiming();
  pid_t pid = fork();
  if (pid == 0)
    _exit(0);
  siginfo_t info;
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  state.ResumeTiming();
}

// The share of a core, in percent, that 100 ends a second would cost at the measured CPU time.
void report(benchmark::State& state, double cpuSeconds) {
  state.counters["core_percent_at_100_per_s"] =
      cpuSeconds / static_cast<double>(state.iterations()) * 100 * 100;
}

double threadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_reapByScan(benchmark::State& state) {
  Others others(static_cast<int>(state.range(0)));
  io::FdSelectManager manager(true);
  os::Subreaper reaper([](int) { return false; });
  const int self = getpid();
  double cpu = 0;
  for (auto _ : state) {
    childEnded(state);
    double start = threadCpuSeconds();
    for (const os::ProcStat& process : os::listProcesses()) {
      if (process.ppid == self)
        reaper.reap(process.pid);
    }
    cpu += threadCpuSeconds() - start;
  }
  report(state, cpu);
}
BENCHMARK(BM_reapByScan)->Arg(0)->Arg(1500);

void BM_reapByPid(benchmark::State& state) {
  Others others(static_cast<int>(state.range(0)));
  io::FdSelectManager manager(true);
  os::Subreaper reaper([](int) { return false; });
  double cpu = 0;
  for (auto _ : state) {
    childEnded(state);
    double start = threadCpuSeconds();
    reaper.reapEnded();
    cpu += threadCpuSeconds() - start;
  }
  report(state, cpu);
}
BENCHMARK(BM_reapByPid)->Arg(0)->Arg(1500);

} // namespace
