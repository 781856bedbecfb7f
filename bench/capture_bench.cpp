// Capturing a 1920 x 1080 x 24 X screen: the capture buffer's grab by each of its three methods,
// beside the raw X calls that do the same work (the baseline), for the whole screen and for 100
// scattered 64 x 64 rectangles, the latter grabbed rectangle by rectangle and, as the agent does
// by default, as their bounding box. The ratio counter is what counts; absolute times vary with
// the machine.

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "base/plat/ConfigParameter.h"
#include "base/plat/Configuration.h"
#include "base/rfb/Region.h"
#include "testsupport/Xvfb.h"
#include "uilibs/tx/PixelBufferX11.h"
#include "uilibs/tx/XDisplay.h"

namespace {

using rfb::Rect;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;

enum Method { ShmPixmap, ShmImage, Plain };

// The server, started on first use, with the toolkit's display connected to it.
void connect() {
  static testsupport::Xvfb* server = [] {
    testsupport::XvfbOptions options;
    options.width = screenWidth;
    options.height = screenHeight;
    options.depth = 24;
    auto* xvfb = new testsupport::Xvfb(options);
    tx::initDisplay(xvfb->displayName().c_str());
    return xvfb;
  }();
  (void)server;
}

// 100 rectangles of 64 x 64, ten to a row, apart from each other: a region of 100 boxes.
const rfb::Region& scattered() {
  static const rfb::Region region = [] {
    std::mt19937 random(7);
    std::vector<Rect> rects;
    for (int i = 0; i < 100; i++) {
      int x = (i % 10) * 192 + static_cast<int>(random() % 120);
      int y = (i / 10) * 108 + 20;
      rects.emplace_back(x, y, x + 64, y + 64);
    }
    rfb::Region r;
    r.addRects(static_cast<int>(rects.size()), rects.data());
    return r;
  }();
  return region;
}

const rfb::Region& whole() {
  static const rfb::Region region(Rect(0, 0, screenWidth, screenHeight));
  return region;
}

struct BufferOf : tx::PixelBufferX11 {
  explicit BufferOf(bool shmPixmapAllowed)
      : PixelBufferX11(tx::rootWindow, nullptr, Rect(), shmPixmapAllowed) {}
};

std::unique_ptr<tx::PixelBufferX11> makeBuffer(Method method) {
  if (method == Plain) {
    plat::Configuration::global()->set("_UseXShm", "0", 10);
    auto pb = std::make_unique<BufferOf>(true);
    plat::Configuration::global()->set("_UseXShm", "1", 10);
    return pb;
  }
  return std::make_unique<BufferOf>(method == ShmPixmap);
}

// The same work with Xlib alone: one System V segment attached to the server, and a shared
// pixmap, a shared image or a plain image over memory of the screen's size.
class RawCapture {
public:
  explicit RawCapture(Method method_) : method(method_) {
    Display* d = tx::dpy;
    int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    int depth = DefaultDepth(d, screen);
    int bytesPerLine = screenWidth * 4;
    int size = bytesPerLine * screenHeight;
    if (method == Plain) {
      memory = static_cast<char*>(calloc(size, 1));
      image = XCreateImage(d, visual, depth, ZPixmap, 0, memory, screenWidth, screenHeight, 32,
                           bytesPerLine);
      return;
    }
    info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (method == ShmPixmap) {
      pixmap = XShmCreatePixmap(d, tx::rootWindow, info.shmaddr, &info, screenWidth, screenHeight,
                                depth);
      XGCValues values;
      values.subwindow_mode = IncludeInferiors;
      values.graphics_exposures = False;
      gc = XCreateGC(d, tx::rootWindow, GCSubwindowMode | GCGraphicsExposures, &values);
    } else {
      image = XShmCreateImage(d, visual, depth, ZPixmap, info.shmaddr, &info, screenWidth,
                              screenHeight);
    }
  }
  ~RawCapture() {
    Display* d = tx::dpy;
    if (gc)
      XFreeGC(d, gc);
    if (pixmap)
      XFreePixmap(d, pixmap);
    if (image) {
      image->data = nullptr;
      XDestroyImage(image);
    }
    free(memory);
    if (method != Plain) {
      XShmDetach(d, &info);
      XSync(d, False);
      shmdt(info.shmaddr);
    }
  }

  void grab(const rfb::Region& region) {
    Display* d = tx::dpy;
    const rfb::RgnRect* boxes = region.boxes();
    int n = region.numRects();
    switch (method) {
    case ShmPixmap:
      for (int i = 0; i < n; i++)
        XCopyArea(d, tx::rootWindow, pixmap, gc, boxes[i].x1, boxes[i].y1,
                  boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1, boxes[i].x1, boxes[i].y1);
      XSync(d, False);
      break;
    case ShmImage:
      XShmGetImage(d, tx::rootWindow, image, 0, 0, AllPlanes);
      break;
    case Plain:
      for (int i = 0; i < n; i++)
        XGetSubImage(d, tx::rootWindow, boxes[i].x1, boxes[i].y1, boxes[i].x2 - boxes[i].x1,
                     boxes[i].y2 - boxes[i].y1, AllPlanes, ZPixmap, image, boxes[i].x1,
                     boxes[i].y1);
      break;
    }
  }

private:
  Method method;
  XShmSegmentInfo info = {};
  Pixmap pixmap = 0;
  GC gc = nullptr;
  XImage* image = nullptr;
  char* memory = nullptr;
};

// Raw calls and the buffer's grab take turns, so that the load of a shared machine falls on both
// alike; the counters give each one's mean time and the ratio of the two.
// With boundingBox the buffer grabs as the agent does by default (a region of more than
// _MaxGrabRects rectangles as its bounding box), against the baseline's rectangle by rectangle;
// otherwise it grabs rectangle by rectangle too.
void BM_capture(benchmark::State& state, Method method, bool rects, bool boundingBox) {
  connect();
  plat::ConfigParameter* maxGrabRects =
      plat::Configuration::global()->requireParam("_MaxGrabRects");
  if (boundingBox)
    maxGrabRects->unset(10, false);
  else
    maxGrabRects->setFromText("1000", 10);
  RawCapture raw(method);
  std::unique_ptr<tx::PixelBufferX11> pb = makeBuffer(method);
  const rfb::Region& region = rects ? scattered() : whole();
  using Clock = std::chrono::steady_clock;
  Clock::duration rawTime{}, bufferTime{};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    raw.grab(region);
    Clock::time_point middle = Clock::now();
    pb->grabRegion(region);
    Clock::time_point end = Clock::now();
    rawTime += middle - start;
    bufferTime += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(rawTime).count() / n;
  state.counters["buffer_us"] = std::chrono::duration<double, std::micro>(bufferTime).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(bufferTime).count() /
                            std::chrono::duration<double>(rawTime).count();
}

#define CAPTURE(name, method, rects, boundingBox)                                                  \
  BENCHMARK_CAPTURE(BM_capture, name, method, rects, boundingBox)                                  \
      ->UseManualTime()                                                                            \
      ->Unit(benchmark::kMicrosecond);

CAPTURE(shmPixmap_wholeScreen, ShmPixmap, false, false)
CAPTURE(shmPixmap_100rects, ShmPixmap, true, false)
CAPTURE(shmPixmap_100rects_defaultMaxGrabRects, ShmPixmap, true, true)
CAPTURE(shmImage_wholeScreen, ShmImage, false, false)
CAPTURE(shmImage_100rects, ShmImage, true, false)
CAPTURE(shmImage_100rects_defaultMaxGrabRects, ShmImage, true, true)
CAPTURE(plainImage_wholeScreen, Plain, false, false)
CAPTURE(plainImage_100rects, Plain, true, false)
CAPTURE(plainImage_100rects_defaultMaxGrabRects, Plain, true, true)

} // namespace
