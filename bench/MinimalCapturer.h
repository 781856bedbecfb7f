// The least a damage-driven capturer can do, as the baseline of the agent's benchmarks: a child
// process that, for each request byte on a socket, waits for damage, takes the damaged region
// (XDamageSubtract, XFixesFetchRegionAndBounds), copies each of its boxes into a shared pixmap,
// syncs and answers with one byte.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace bench {

class MinimalCapturer {
public:
  // Starts the child on display, copying into a new segment of width x height 32-bit pixels.
  // batchDelayUs > 0 waits that long after the first damage notice before taking the region,
  // as the agent's batch delay does.
  MinimalCapturer(const std::string& display, int width, int height, int batchDelayUs);
  // Stops and reaps the child, removes the segment.
  ~MinimalCapturer();
  MinimalCapturer(const MinimalCapturer&) = delete;
  MinimalCapturer& operator=(const MinimalCapturer&) = delete;

  void request();
  // Waits up to timeoutMs for the answer to the request; false when none came.
  bool awaitUpdate(int timeoutMs);
  // The pixel copied last at (x, y), as 0xRRGGBB on a 24-bit TrueColor screen.
  uint32_t pixel(int x, int y) const;

  pid_t pid = -1;

private:
  int fd = -1;
  int shmid = -1;
  const uint32_t* pixels = nullptr;
  int width;
};

} // namespace bench
