// Named messages between two processes over a Unix stream socket: messages per second one way
// for a 13-byte body and for a body the size of an "fbUpdate" with 32 changed rectangles, and
// the round trip of a request and its answer (p50 and p99 in microseconds as counters). The
// baselines send the same bytes over a raw socket pair with plain write() and read().

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/io/FdIo.h"
#include "base/io/FdSelectManager.h"
#include "base/io/MsgIpc.h"
#include "base/rdr/InStream.h"

namespace {

constexpr int batch = 1000;
// Empty copied region (10 bytes), copy offset (8), changed region of 32 boxes (10 + 32 * 8).
constexpr int fbUpdateSize = 10 + 8 + 10 + 32 * 8;

// The peer process on the other end of a socket pair; serve runs in the child with its end.
class Peer {
public:
  explicit Peer(const std::function<void(int)>& serve) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      serve(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    fd = fds[0];
  }
  ~Peer() {
    if (fd >= 0)
      close(fd);
    waitpid(pid, nullptr, 0);
  }
  // Hands the descriptor over to a connection.
  int take() {
    int taken = fd;
    fd = -1;
    return taken;
  }

  pid_t pid;
  int fd;
};

// A reader that reads the whole body, then calls done.
struct BodyReader : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc* channel) override {
    while (!in.atEnd())
      in.skip(in.nUnread() > 0 ? in.nUnread() : 1);
    done(channel);
    return true;
  }
  std::function<void(io::MsgIpc*)> done;
};

void send(io::MsgIpc& channel, const char* name, const std::string& body) {
  rdr::OutStreamV4& out = channel.writeMsg(name);
  out.writeBytes(body.data(), static_cast<int>(body.size()));
  out.endMsg(true);
}

// A channel over fd in this process; onMsg is called for every "msg".
struct Endpoint {
  Endpoint(int fd, std::function<void(io::MsgIpc*)> onMsg) {
    reader.done = std::move(onMsg);
    channel.registerReader("msg", &reader);
    channel.accept(new io::FdIo(fd));
  }

  io::FdSelectManager manager{true};
  BodyReader reader;
  io::MsgIpc channel{nullptr, "Bench", false, false};
};

// Runs a channel over fd until the peer goes.
void serveChannel(int fd, const std::function<void(io::MsgIpc*)>& onMsg) {
  Endpoint end(fd, onMsg);
  while (end.channel.isConnected())
    end.manager.processEvents(-1);
}

// The wire bytes of one message named "msg".
std::string wireMsg(int bodySize) {
  int len = 1 + 3 + bodySize;
  std::string bytes = {static_cast<char>(0x80 | len >> 8), static_cast<char>(len & 0xff), 3};
  return bytes + "msg" + std::string(bodySize, 'b');
}

bool readFully(int fd, char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = read(fd, buf, len);
    if (n <= 0)
      return false;
    buf += n;
    len -= n;
  }
  return true;
}

void BM_rawOneWayBaseline(benchmark::State& state) {
  std::string msg = wireMsg(static_cast<int>(state.range(0)));
  size_t batchBytes = msg.size() * batch;
  Peer peer([&](int fd) {
    std::vector<char> buf(65536);
    size_t got = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      got += n;
      if (got >= batchBytes) {
        got -= batchBytes;
        if (write(fd, "a", 1) != 1)
          return;
      }
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      benchmark::DoNotOptimize(write(peer.fd, msg.data(), msg.size()));
    char ack;
    readFully(peer.fd, &ack, 1);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_rawOneWayBaseline)->Arg(13)->Arg(fbUpdateSize)->UseRealTime();

void BM_msgIpcOneWay(benchmark::State& state) {
  std::string body(state.range(0), 'b');
  Peer peer([](int fd) {
    int count = 0;
    serveChannel(fd, [&](io::MsgIpc* channel) {
      if (++count == batch) {
        count = 0;
        channel->writeMsg("msg").endMsg(true);
      }
    });
  });
  bool acked = false;
  Endpoint end(peer.take(), [&](io::MsgIpc*) { acked = true; });
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      send(end.channel, "msg", body);
    acked = false;
    while (!acked)
      end.manager.processEvents(-1);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_msgIpcOneWay)->Arg(13)->Arg(fbUpdateSize)->UseRealTime();

// Per-iteration latencies as p50 and p99 counters, in microseconds.
class Latencies {
public:
  void start() { began = std::chrono::steady_clock::now(); }
  void stop() {
    samples.push_back(std::chrono::duration<double, std::micro>(
                          std::chrono::steady_clock::now() - began)
                          .count());
  }
  void report(benchmark::State& state) {
    if (samples.empty())
      return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  }

private:
  std::chrono::steady_clock::time_point began;
  std::vector<double> samples;
};

void BM_rawRoundTripBaseline(benchmark::State& state) {
  std::string msg = wireMsg(13);
  Peer peer([&](int fd) {
    std::vector<char> buf(msg.size());
    while (readFully(fd, buf.data(), buf.size()) &&
           write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size())) {
    }
  });
  std::vector<char> reply(msg.size());
  Latencies latencies;
  for (auto _ : state) {
    latencies.start();
    benchmark::DoNotOptimize(write(peer.fd, msg.data(), msg.size()));
    readFully(peer.fd, reply.data(), reply.size());
    latencies.stop();
  }
  latencies.report(state);
}
BENCHMARK(BM_rawRoundTripBaseline)->UseRealTime();

void BM_msgIpcRoundTrip(benchmark::State& state) {
  std::string body(13, 'r');
  Peer peer([&](int fd) { serveChannel(fd, [&](io::MsgIpc* ch) { send(*ch, "msg", body); }); });
  bool answered = false;
  Endpoint end(peer.take(), [&](io::MsgIpc*) { answered = true; });
  Latencies latencies;
  for (auto _ : state) {
    latencies.start();
    answered = false;
    send(end.channel, "msg", body);
    while (!answered)
      end.manager.processEvents(-1);
    latencies.stop();
  }
  latencies.report(state);
}
BENCHMARK(BM_msgIpcRoundTrip)->UseRealTime();

} // namespace
