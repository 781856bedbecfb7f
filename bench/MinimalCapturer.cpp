/*
 * Runs a screen copier in a forked child and talks to it over a socket pair. The parent creates a
 * shared memory segment and maps it read-only; the child maps it too and has the X server copy
 * damaged areas into it. One byte asks for an update and one byte answers, and only their arrival
 * matters, not their value. The child answers once it has both a request and damage, in whichever
 * order they came. Pixels should be read between an answer and the next request, when the child is
 * not copying.
 */
#include "bench/MinimalCapturer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

namespace {

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The child's whole life; returns its exit code.
int capture(const char* display, int fd, int shmid, int width, int height, int batchDelayUs) {
  Display* d = XOpenDisplay(display);
  int damageEvent, damageError;
  if (!d || !XDamageQueryExtension(d, &damageEvent, &damageError))
    return 1;
  Window root = DefaultRootWindow(d);
  XShmSegmentInfo info{};
  info.shmid = shmid;
  info.shmaddr = static_cast<char*>(shmat(shmid, nullptr, 0));
  XShmAttach(d, &info);
  Pixmap pixmap = XShmCreatePixmap(d, root, info.shmaddr, &info, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height),
                                   static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
  // IncludeInferiors makes copies from the root window include the windows on top of it. Without
  // graphics exposures, the server sends no extra event for each copy.
  XGCValues values;
  values.subwindow_mode = IncludeInferiors;
  values.graphics_exposures = False;
  GC gc = XCreateGC(d, root, GCSubwindowMode | GCGraphicsExposures, &values);
  // Sends one notice when the damage turns from empty to non-empty, then none until
  // XDamageSubtract has emptied it.
  Damage damage = XDamageCreate(d, root, XDamageReportNonEmpty);
  XserverRegion region = XFixesCreateRegion(d, nullptr, 0);
  XSync(d, False);

  bool requested = false;
  bool damaged = false;
  int64_t ripe = 0; // when the batch delay after the first damage notice has passed
  for (;;) {
    while (XEventsQueued(d, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damageEvent + XDamageNotify && !damaged) {
        damaged = true;
        ripe = nowNs() + int64_t(batchDelayUs) * 1000;
      }
    }
    int64_t now = nowNs();
    if (requested && damaged && now >= ripe) {
      // Taken before copying, so that drawing during the copy counts as new damage and raises a
      // new notice instead of being lost.
      XDamageSubtract(d, damage, None, region);
      int n = 0;
      XRectangle bounds;
      XRectangle* boxes = XFixesFetchRegionAndBounds(d, region, &n, &bounds);
      for (int i = 0; i < n; ++i)
        XCopyArea(d, root, pixmap, gc, boxes[i].x, boxes[i].y, boxes[i].width, boxes[i].height,
                  boxes[i].x, boxes[i].y);
      XFree(boxes);
      // Waits until the server has carried out the copies, so the pixels are in place before the
      // answer goes out.
      XSync(d, False);
      requested = damaged = false;
      if (write(fd, "u", 1) != 1)
        return 0;
      // Waiting for replies may have moved new notices into Xlib's queue, where polling the socket
      // cannot see them; the loop drains that queue first.
      continue;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
    timespec wait{};
    bool timed = requested && damaged;
    if (timed) {
      // Here now is below ripe, so the wait is positive: 1500 microseconds left become 0 s and
      // 1500000 ns.
      wait.tv_sec = (ripe - now) / 1000000000;
      wait.tv_nsec = (ripe - now) % 1000000000;
    }
    if (ppoll(fds, 2, timed ? &wait : nullptr, nullptr) < 0)
      continue;
    if (fds[1].revents)
      XEventsQueued(d, QueuedAfterReading);
    if (fds[0].revents) {
      char c;
      // Reading nothing means the parent has closed its end, which ends the child normally.
      if (read(fd, &c, 1) != 1)
        return 0;
      requested = true;
    }
  }
}

} // namespace

MinimalCapturer::MinimalCapturer(const std::string& display, int width_, int height,
                                 int batchDelayUs)
    : width(width_) {
  shmid = shmget(IPC_PRIVATE, size_t(width) * height * 4, IPC_CREAT | 0600);
  if (shmid < 0)
    throw std::runtime_error("shmget");
  pixels = static_cast<const uint32_t*>(shmat(shmid, nullptr, SHM_RDONLY));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
    throw std::runtime_error("socketpair");
  pid = fork();
  if (pid == 0) {
    // Holding the parent's end open here would keep the child from ever seeing it close.
    close(fds[0]);
    // _exit skips the exit handlers and stream buffers inherited from the parent.
    _exit(capture(display.c_str(), fds[1], shmid, width, height, batchDelayUs));
  }
  close(fds[1]);
  fd = fds[0];
  if (pid < 0)
    throw std::runtime_error("fork");
}

MinimalCapturer::~MinimalCapturer() {
  // Closing ends a child that is waiting in ppoll; the signal also reaches one blocked elsewhere.
  close(fd);
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  shmdt(pixels);
  shmctl(shmid, IPC_RMID, nullptr);
}

void MinimalCapturer::request() {
  if (write(fd, "r", 1) != 1)
    throw std::runtime_error("the minimal capturer has gone");
}

bool MinimalCapturer::awaitUpdate(int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // A timeout and a failed poll both give false; a closed socket counts as readable and throws
  // below.
  if (poll(&p, 1, timeoutMs) <= 0)
    return false;
  char c;
  if (read(fd, &c, 1) != 1)
    throw std::runtime_error("the minimal capturer has gone");
  return true;
}

uint32_t MinimalCapturer::pixel(int x, int y) const {
  // Rows are packed without padding, and the mask drops the unused top byte. The coordinates are
  // not checked.
  return pixels[size_t(y) * width + x] & 0xffffff;
}

} // namespace bench
