// Passes of the select() event manager with one 0 ms timer: without descriptors, and with 100 idle
// registered handlers. The baseline of each is a bare zero-time-out select() over as many idle
// descriptors.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/io/FdSelectManager.h"
#include "base/plat/Timer.h"

namespace {

struct Idle : io::FdHandler {
  Idle() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    fd = fds[0];
    peer = fds[1];
  }
  ~Idle() override { close(peer); }
  void readable() override {}
  int peer;
};

// Fires on every pass: interval 0, run again.
struct EveryPass : plat::Timer::Callback {
  bool timerExpired(plat::Timer*) override {
    ++fired;
    return true;
  }
  int64_t fired = 0;
};

std::vector<std::unique_ptr<Idle>> makeIdle(int count) {
  std::vector<std::unique_ptr<Idle>> handlers;
  for (int i = 0; i < count; ++i)
    handlers.push_back(std::make_unique<Idle>());
  return handlers;
}

void BM_selectPollBaseline(benchmark::State& state) {
  auto handlers = makeIdle(state.range(0));
  for (auto _ : state) {
    fd_set read;
    FD_ZERO(&read);
    int nfds = 0;
    for (auto& h : handlers) {
      FD_SET(h->fd, &read);
      nfds = std::max(nfds, h->fd + 1);
    }
    timeval zero = {};
    benchmark::DoNotOptimize(select(nfds, &read, nullptr, nullptr, &zero));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_selectPollBaseline)->Arg(0)->Arg(100);

// One processEvents per iteration, each firing the 0 ms timer.
void BM_pass(benchmark::State& state) {
  auto handlers = makeIdle(state.range(0));
  io::FdSelectManager manager(true);
  for (auto& h : handlers) {
    manager.registerHandler(h.get(), true);
    manager.setInterest(h.get(), true, false);
  }
  EveryPass callback;
  plat::Timer timer(&callback);
  timer.start(0);
  for (auto _ : state)
    manager.processEvents(-1);
  state.SetItemsProcessed(callback.fired);
}
BENCHMARK(BM_pass)->Arg(0)->Arg(100);

} // namespace
