// Messages through the V4 frame writer and reader over a Unix socketpair, beside a raw
// write()/read() loop that moves the same bytes in the same chunk sizes in the same run.
//
// The framed path runs as the IPC channel does: both descriptors in O_NONBLOCK mode, the
// streams waiting in select() within their time-outs. The raw loop uses plain blocking calls.
// allocs_per_msg counts heap allocations in both threads while the framed path runs.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "base/rdr/FdInStream.h"
#include "base/rdr/FdOutStream.h"
#include "base/rdr/InStreamV4.h"
#include "base/rdr/OutStreamV4.h"

namespace {
std::atomic<long> allocations{0};
}

// A counting replacement of the global allocator, for allocs_per_msg.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr int SmallBody = 20;
constexpr int SmallBatch = 1000;
constexpr int LargeBody = 1 << 20;
constexpr int LargeBatch = 4;
// What the framed writer hands to write() at a time on a descriptor: a 16384-byte window.
constexpr int WindowChunk = 16384;
constexpr int ReadChunk = rdr::BufferedInStream::DefaultBufSize;

// A socketpair with a reader thread that consumes one batch per benchmark iteration.
class Channel {
public:
  Channel(bool nonBlocking, std::function<void(int fd)> readBatch) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) < 0)
      abort();
    if (nonBlocking)
      for (int end : fd)
        fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    reader = std::thread([this, readBatch] {
      while (wanted.load() >= 0) {
        if (wanted.load() > done.load()) {
          readBatch(fd[1]);
          done.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  ~Channel() {
    wanted.store(-1);
    reader.join();
    close(fd[0]);
    close(fd[1]);
  }
  // Lets the reader take one batch while writeBatch sends it; returns once it is consumed.
  template <typename Write>
  void batch(Write writeBatch) {
    long target = wanted.fetch_add(1) + 1;
    writeBatch();
    while (done.load() < target)
      std::this_thread::yield();
  }
  int writeFd() const { return fd[0]; }

private:
  int fd[2];
  std::atomic<long> wanted{0};
  std::atomic<long> done{0};
  std::thread reader;
};

void writeAll(int fd, const uint8_t* p, int len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n <= 0)
      abort();
    p += n;
    len -= static_cast<int>(n);
  }
}

void readAll(int fd, uint8_t* buf, long len) {
  while (len > 0) {
    ssize_t n = read(fd, buf, ReadChunk);
    if (n <= 0)
      abort();
    len -= n;
  }
}

// The bytes the framed path moves per message: the payload and one 2-byte header per frame of
// at most 16382 payload bytes.
long wireBytes(int body) {
  int frames = body == 0 ? 1 : (body + WindowChunk - 3) / (WindowChunk - 2);
  return body + 2L * frames;
}

void report(benchmark::State& state, int body, int batch) {
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * static_cast<long>(body));
}

void rawLoop(benchmark::State& state, int body, int batch) {
  long wire = wireBytes(body);
  int chunk = static_cast<int>(std::min<long>(wire, WindowChunk));
  std::vector<uint8_t> out(wire, 'r');
  std::vector<uint8_t> in(ReadChunk);
  Channel channel(false, [&](int fd) { readAll(fd, in.data(), wire * batch); });
  for (auto _ : state) {
    channel.batch([&] {
      for (int m = 0; m < batch; ++m)
        for (long at = 0; at < wire; at += chunk)
          writeAll(channel.writeFd(), out.data() + at, static_cast<int>(std::min<long>(chunk, wire - at)));
    });
  }
  report(state, body, batch);
}

void framed(benchmark::State& state, int body, int batch) {
  std::vector<uint8_t> message(body, 'v');
  std::vector<uint8_t> received(body);
  rdr::FdInStream* fdIn = nullptr;
  std::unique_ptr<rdr::InStreamV4> in;
  Channel channel(true, [&](int fd) {
    if (!fdIn) {
      fdIn = new rdr::FdInStream(fd, -1);
      fdIn->rewindable = false;
      in.reset(new rdr::InStreamV4(fdIn));
    }
    for (int m = 0; m < batch; ++m) {
      in->startMsg(true);
      in->readBytes(received.data(), body);
      in->endMsg();
    }
  });
  rdr::FdOutStream fdOut(channel.writeFd());
  rdr::OutStreamV4 out(&fdOut);
  long allocsBefore = allocations.load();
  for (auto _ : state) {
    channel.batch([&] {
      for (int m = 0; m < batch; ++m) {
        out.startMsg();
        out.writeBytes(message.data(), body);
        out.endMsg(true);
      }
    });
  }
  long allocs = allocations.load() - allocsBefore;
  report(state, body, batch);
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(allocs) / (state.iterations() * batch));
  in.reset();
  delete fdIn;
}

void BM_rawLoopSmall(benchmark::State& state) { rawLoop(state, SmallBody, SmallBatch); }
void BM_v4Small(benchmark::State& state) { framed(state, SmallBody, SmallBatch); }
void BM_rawLoop1MiB(benchmark::State& state) { rawLoop(state, LargeBody, LargeBatch); }
void BM_v4_1MiB(benchmark::State& state) { framed(state, LargeBody, LargeBatch); }

BENCHMARK(BM_rawLoopSmall)->UseRealTime();
BENCHMARK(BM_v4Small)->UseRealTime();
BENCHMARK(BM_rawLoop1MiB)->UseRealTime();
BENCHMARK(BM_v4_1MiB)->UseRealTime();

} // namespace
