// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/PixelBufferX11.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/plat/unix/SharedMemPosix.h"
#include "base/plat/unix/SharedMemSysV.h"
#include "base/plat/unix/osutil.h"
#include "base/rfb/Region.h"
#include "testsupport/AppTempDir.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/TxDisplayChild.h"
#include "testsupport/Xvfb.h"

namespace {

using rfb::Rect;
using testsupport::LogRouting;
using testsupport::ParamOverride;
using testsupport::testLog;
using testsupport::Xvfb;
using testsupport::XvfbOptions;

// The grab cases are written for this size; their rectangles reach x 320 and y 240, and shot is
// read with the same bounds.
constexpr int screenWidth = 320;
constexpr int screenHeight = 240;

// Test traces print the number: 0 for the shared pixmap, 1 for the shared image, 2 for the plain
// image.
enum class Method { ShmPixmap, ShmImage, Plain };

// A buffer that leaves shared pixmaps unused, so that the shared image runs on a server that
// offers both.
struct ShmImageBuffer : tx::PixelBufferX11 {
  explicit ShmImageBuffer(const Rect& r) : PixelBufferX11(tx::rootWindow, nullptr, r, false) {}
};

// Without MIT-SHM on the server every buffer is a plain one; Plain asks for one on a server that
// has MIT-SHM.
std::unique_ptr<tx::PixelBufferX11> makeBuffer(Method method, const Rect& r, bool mitShm = true) {
  // method has no effect here, since the buffer itself falls back when the extension is absent.
  if (!mitShm)
    return std::make_unique<tx::PixelBufferX11>(tx::rootWindow, nullptr, r);
  switch (method) {
  case Method::ShmImage:
    return std::make_unique<ShmImageBuffer>(r);
  case Method::Plain: {
    // The override has to last only through construction, where the buffer reads the parameter and
    // settles its method for good.
    ParamOverride noShm("_UseXShm", "0");
    return std::make_unique<tx::PixelBufferX11>(tx::rootWindow, nullptr, r);
  }
  // The shared pixmap needs no forcing: it is what the buffer tries first.
  default:
    return std::make_unique<tx::PixelBufferX11>(tx::rootWindow, nullptr, r);
  }
}

// No rectangles give an empty region, which means nothing to grab as a region but no limit as a
// grabClip.
rfb::Region regionOf(const std::vector<Rect>& rects) {
  rfb::Region region;
  region.addRects(static_cast<int>(rects.size()), rects.data());
  return region;
}

// A second client of the server under test: it paints random pixels over the whole root window
// and keeps what XGetImage then reads back.
class Painter {
public:
  // Everything is drawn and read back in the constructor, so a Painter must exist before the
  // buffers grab. Its XGetImage reply proves that the server has done the painting, which a grab
  // on another connection could not otherwise count on.
  explicit Painter(const std::string& displayName) : d(XOpenDisplay(displayName.c_str())) {
    if (!d)
      throw std::runtime_error("no second connection");
    int screen = DefaultScreen(d);
    // With 0 as bytes per line, Xlib works out the row length from the width and the 32-bit pad,
    // and the pixels are allocated from that: 320 pixels of 4 bytes make 1280 bytes a row and
    // 307200 in all. They come from malloc because XDestroyImage frees them.
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                                 nullptr, screenWidth, screenHeight, 32, 0);
    image->data = static_cast<char*>(malloc(image->bytes_per_line * screenHeight));
    // The fixed seed gives the same picture on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (int i = 0; i < image->bytes_per_line * screenHeight; i++)
      image->data[i] = static_cast<char>(random());
    XPutImage(d, DefaultRootWindow(d), DefaultGC(d, screen), image, 0, 0, 0, 0, screenWidth,
              screenHeight);
    XDestroyImage(image);
    shot = XGetImage(d, DefaultRootWindow(d), 0, 0, screenWidth, screenHeight, AllPlanes, ZPixmap);
    // Limits comparisons to the bits that carry colour: depth 24 gives 0xFFFFFF and leaves out the
    // padding byte of a 32-bit pixel. Depth 32 is handled apart because shifting a 32-bit value by
    // 32 is undefined.
    depthMask = DefaultDepth(d, screen) >= 32 ? ~0u : (1u << DefaultDepth(d, screen)) - 1;
  }
  ~Painter() {
    XDestroyImage(shot);
    XCloseDisplay(d);
  }

  // Each pixel of the buffer is what the screen shows inside grabbed and zero elsewhere.
  void expectBuffer(const tx::PixelBufferX11& pb, const std::vector<Rect>& grabbed,
                    const char* what) const {
    Rect area = pb.getRect();
    // One flag per buffer pixel, row by row from the corner of the area. For an area from 30,20 to
    // 230,170, pixel 31,21 has index 1 * 200 + 1 = 201. The rectangles in grabbed must lie inside
    // the area, as the index is not checked.
    std::vector<bool> inside(area.width() * area.height());
    for (const Rect& r : grabbed)
      for (int y = r.y1; y < r.y2; y++)
        for (int x = r.x1; x < r.x2; x++)
          inside[(y - area.y1) * area.width() + (x - area.x1)] = true;
    int wrong = 0;
    for (int y = area.y1; y < area.y2; y++) {
      for (int x = area.x1; x < area.x2; x++) {
        // Pixels outside the grabbed rectangles must still have the zeros the buffer started with,
        // so a grab that writes too much fails as well as one that writes too little.
        unsigned want = inside[(y - area.y1) * area.width() + (x - area.x1)]
                            ? XGetPixel(shot, x, y) & depthMask
                            : 0;
        unsigned got = pb.getPixel(rfb::Point(x, y)) & depthMask;
        // Each mismatch is counted but only the first three are printed, which keeps a wholly
        // wrong buffer from flooding the output.
        if (got != want && wrong++ < 3)
          ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << got << ", not "
                        << want;
      }
    }
    EXPECT_EQ(wrong, 0) << what;
  }

  Display* d;
  XImage* shot;
  unsigned depthMask;
};

// All rectangles are in root window coordinates, also when the buffer starts elsewhere. An empty
// clip means no limit.
struct GrabCase {
  const char* name;
  Rect bufferRect;  // empty: the whole screen
  std::vector<Rect> region;
  std::vector<Rect> clip;
  // What a per-rectangle method grabs; the shared image always refreshes the whole buffer.
  std::vector<Rect> grabbed;
};

// The squares are 2 by 2 pixels and 10 apart, so the region cannot merge them and its rectangle
// count equals count. The first spans x 5 to 7, the 21st x 205 to 207.
std::vector<Rect> smallSquares(int count) {
  std::vector<Rect> squares;
  for (int i = 0; i < count; i++)
    squares.push_back(Rect(10 * i + 5, 100, 10 * i + 7, 102));
  return squares;
}

// The 20 and 21 squares sit on either side of the default _MaxGrabRects of 20: the 21st turns the
// grab into the box from 5,100 to 207,102. In the clip case x 80 to 170 loses the gap from 100 to
// 150. For the buffer at 30,20 the rectangle from 0,0 to 60,40 is cut to start at 30,20.
const std::vector<GrabCase>& grabCases() {
  static const std::vector<GrabCase> cases = {
      {"scattered rectangles",
       Rect(),
       {Rect(10, 10, 50, 40), Rect(100, 60, 180, 61), Rect(300, 200, 320, 240)},
       {},
       {Rect(10, 10, 50, 40), Rect(100, 60, 180, 61), Rect(300, 200, 320, 240)}},
      {"a single pixel", Rect(), {Rect(7, 9, 8, 10)}, {}, {Rect(7, 9, 8, 10)}},
      {"an empty region", Rect(), {}, {}, {}},
      {"20 rectangles one by one", Rect(), smallSquares(20), {}, smallSquares(20)},
      {"21 rectangles as their bounding box", Rect(), smallSquares(21), {}, {Rect(5, 100, 207, 102)}},
      {"a rectangle across the gap between two monitors",
       Rect(),
       {Rect(80, 50, 170, 90)},
       {Rect(0, 0, 100, 240), Rect(150, 0, 320, 240)},
       {Rect(80, 50, 100, 90), Rect(150, 50, 170, 90)}},
      {"a buffer away from the origin",
       Rect(30, 20, 230, 170),
       {Rect(0, 0, 60, 40), Rect(200, 150, 320, 240)},
       {},
       {Rect(30, 20, 60, 40), Rect(200, 150, 230, 170)}},
  };
  return cases;
}

struct ServerCase {
  int depth;
  bool mitShm;
};

class CaptureTest : public ::testing::TestWithParam<ServerCase> {
protected:
  // As a fixture member it is in place before the test body starts the server and lasts until the
  // child has finished.
  testsupport::AppTempDir app;
};

// The log lines of building a buffer by each method, at level 30 and below.
std::vector<std::string> expectedLog(Method method, bool mitShm) {
  // With the extension switched off by parameter nothing is attempted, so only the final choice is
  // logged. When the server lacks it, the attempt fails first and its reason comes before that
  // choice. The debug line with the extension's version does not pass level 30.
  switch (method) {
  case Method::ShmPixmap:
    return {"30|Using shared memory Pixmap"};
  case Method::ShmImage:
    return {"30|Using shared memory XImage"};
  default:
    if (mitShm)
      return {"30|Using non-shm XImage"};
    return {"30|No XShm extension", "30|Using non-shm XImage"};
  }
}

TEST_P(CaptureTest, BufferHoldsWhatAnotherClientDrewWhereverItWasGrabbed) {
  ServerCase server = GetParam();
  XvfbOptions options;
  options.width = screenWidth;
  options.height = screenHeight;
  options.depth = server.depth;
  if (!server.mitShm)
    options.disabledExtensions = {"MIT-SHM"};
  Xvfb xvfb(options);

  testsupport::onDisplayInChild(xvfb, [&] {
    Painter painter(xvfb.displayName());
    // Without MIT-SHM each method would end in the plain image, so one run covers them.
    std::vector<Method> methods = {Method::Plain};
    if (server.mitShm)
      methods = {Method::ShmPixmap, Method::ShmImage, Method::Plain};

    for (Method method : methods) {
      SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)));
      {
        LogRouting routing("PixelBufferX11:testlog:30");
        std::unique_ptr<tx::PixelBufferX11> pb = makeBuffer(method, Rect(), server.mitShm);
        EXPECT_EQ(testLog().linesOf("PixelBufferX11"), expectedLog(method, server.mitShm));
        plat::SharedMem* shm = pb->getSharedMem();
        // The segment type shows which family was really used: POSIX for the plain image, System V
        // for both shared methods.
        bool posix = dynamic_cast<plat::SharedMemPosix*>(shm) != nullptr;
        EXPECT_EQ(posix, method == Method::Plain);
        EXPECT_EQ(pb->getRect(), Rect(0, 0, screenWidth, screenHeight));
        EXPECT_GE(shm->size, pb->bytesPerLine() * screenHeight);
      }

      for (const GrabCase& c : grabCases()) {
        // A new buffer per case starts from zeros, so pixels left by an earlier grab cannot pass
        // for this one's.
        std::unique_ptr<tx::PixelBufferX11> pb = makeBuffer(method, c.bufferRect, server.mitShm);
        pb->grabClip = regionOf(c.clip);
        painter.expectBuffer(*pb, {}, "before the grab");
        pb->grabRegion(regionOf(c.region));
        // The shared image ignores both region and grabClip, so even the empty region refreshes
        // the whole buffer.
        if (method == Method::ShmImage)
          painter.expectBuffer(*pb, {pb->getRect()}, c.name);
        else
          painter.expectBuffer(*pb, c.grabbed, c.name);
      }
    }

    // Rows are padded to the server's scanline pad: 32 bits, so 8-bit rows of 1366 pixels take
    // 1368 and wider pixels none.
    tx::PixelBufferX11 wide(tx::rootWindow, nullptr, Rect(0, 0, 1366, 2));
    // At 8 bits the pad holds 32 / 8 = 4 pixels and (1366 + 3) / 4 * 4 = 1368; at 16 bits it holds
    // 2 and 1366 is already even.
    EXPECT_EQ(wide.getStride(), server.depth == 8 ? 1368 : 1366);
  });
}

INSTANTIATE_TEST_SUITE_P(Depths, CaptureTest,
                         ::testing::Values(ServerCase{24, true}, ServerCase{16, true},
                                           ServerCase{8, true}, ServerCase{24, false},
                                           ServerCase{16, false}, ServerCase{8, false}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) {
                           // Gives names such as Depth24Shm; gtest requires parameter names to be
                           // unique and alphanumeric.
                           return "Depth" + std::to_string(info.param.depth) +
                                  (info.param.mitShm ? "Shm" : "NoShm");
                         });

} // namespace

namespace {

XvfbOptions smallScreen() {
  XvfbOptions options;
  options.width = screenWidth;
  options.height = screenHeight;
  return options;
}

TEST(CaptureFallbackTest, SegmentTheServerRefusesToAttachGivesThePlainImage) {
  testsupport::AppTempDir app;
  Xvfb xvfb(smallScreen());
  // The server lets a client other than root attach only what the client may write itself, and a
  // segment handed over read-only is not.
  testsupport::ChildEnd end = testsupport::runAsUser(testsupport::unusedUid, testsupport::unusedUid, [&] {
    testsupport::reopenToolkitDisplay(xvfb);
    // The segment belongs to the child's own user, with mode 0400 leaving even that owner read
    // access only.
    ipc_perm perms = {};
    perms.uid = testsupport::unusedUid;
    perms.gid = testsupport::unusedUid;
    perms.mode = 0400;
    // Both results are declared outside the block so that they survive it, while the buffer is
    // gone before the temporary folder is removed.
    bool plain;
    std::vector<std::string> lines;
    {
      LogRouting routing("PixelBufferX11:testlog:30");
      tx::PixelBufferX11 pb(tx::rootWindow, &perms, Rect());
      plain = dynamic_cast<plat::SharedMemPosix*>(pb.getSharedMem()) != nullptr;
      lines = testLog().linesOf("PixelBufferX11");
    }
    std::error_code ignored;
    std::filesystem::remove_all(os::getUserTempDir().str(), ignored);
    // Exactly two lines are expected: the refused attach, then the fallback. Another line would
    // mean that setup went on past the attach.
    bool refused = lines.size() == 2 && lines[0].find("XShmAttach failed") != std::string::npos &&
                   lines[1] == "30|Using non-shm XImage";
    // The child's verdict travels to the parent as its exit code, 0 for success.
    return plain && refused ? 0 : 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

void shrinkScreen(const Xvfb& xvfb, int width, int height) {
  std::string xrandr = "xrandr -display " + xvfb.displayName();
  std::string mode = std::to_string(width) + "x" + std::to_string(height) + "_small";
  // A mode line: the pixel clock, then for each axis the visible size, sync start, sync end and
  // total. For 160 by 120 it reads 10 160 168 176 184 120 122 124 126.
  std::string timing = " 10 " + std::to_string(width) + " " + std::to_string(width + 8) + " " +
                       std::to_string(width + 16) + " " + std::to_string(width + 24) + " " +
                       std::to_string(height) + " " + std::to_string(height + 2) + " " +
                       std::to_string(height + 4) + " " + std::to_string(height + 6);
  // The mode has to be defined, then attached to the output, then selected; && stops at the first
  // step that fails.
  std::string command = xrandr + " --newmode " + mode + timing + " && " + xrandr +
                        " --addmode screen " + mode + " && " + xrandr + " --output screen --mode " +
                        mode;
  // A failed ASSERT leaves only this helper, not the calling test, which therefore checks the new
  // width itself.
  ASSERT_EQ(system(command.c_str()), 0) << command;
}

TEST(CaptureFallbackTest, AreaTooLargeForOneSegmentIsRefused) {
  testsupport::onDisplayInChild(Xvfb::shared(), [&] {
    // At 4 bytes per pixel a row takes 120000 bytes and the area 3600000000, above INT_MAX at
    // 2147483647. The area need not fit the window, and the constructor throws before it allocates
    // anything.
    EXPECT_THROW(tx::PixelBufferX11(tx::rootWindow, nullptr, Rect(0, 0, 30000, 30000)),
                 plat::Exception);
  });
}

TEST(CaptureShrinkTest, ScreenThatShrankBelowTheBufferCostsLoggedErrorsOnly) {
  testsupport::AppTempDir app;
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    // The buffers are built before the screen shrinks, so they keep their 320 by 240 area and
    // later ask for pixels that no longer exist.
    std::vector<std::unique_ptr<tx::PixelBufferX11>> buffers;
    for (Method method : {Method::ShmPixmap, Method::ShmImage, Method::Plain})
      buffers.push_back(makeBuffer(method, Rect()));
    shrinkScreen(xvfb, 160, 120);
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    XGetGeometry(tx::dpy, tx::rootWindow, &root, &x, &y, &width, &height, &border, &depth);
    ASSERT_EQ(width, 160u);

    rfb::Region whole(Rect(0, 0, screenWidth, screenHeight));
    for (size_t i = 0; i < buffers.size(); i++) {
      // grabRegion's catchers log at 100 and wait in their destructors, so the error lines are
      // present as soon as the call returns.
      LogRouting routing("ErrorCatcher:testlog:100");
      buffers[i]->grabRegion(whole);
      // The image methods ask for more than the screen has; the server refuses, and says so.
      if (i > 0) {
        EXPECT_FALSE(testLog().linesOf("ErrorCatcher").empty()) << "method " << i;
      }
    }
    // An error still pending from the copies would arrive here, with no catcher in force.
    XSync(tx::dpy, False);
  });
}

// Writes the segment a buffer holds as "S <id>" or "P <name>".
std::string segmentText(plat::SharedMem* shm) {
  if (auto* sysV = dynamic_cast<plat::SharedMemSysV*>(shm))
    return "S " + std::to_string(sysV->shmid);
  return "P " + std::string(dynamic_cast<plat::SharedMemPosix*>(shm)->path.get());
}

bool segmentExists(const std::string& text) {
  // The id or name starts at index 2, after the letter and the space. Linux shows POSIX segments
  // as files under /dev/shm, and still answers IPC_STAT for a System V segment already marked for
  // removal while a process has it attached.
  if (text[0] == 'S') {
    shmid_ds ds;
    return shmctl(std::stoi(text.substr(2)), IPC_STAT, &ds) == 0;
  }
  return access(("/dev/shm" + text.substr(2)).c_str(), F_OK) == 0;
}

bool folderEmpty(const std::string& path) {
  std::error_code ignored;
  // is_empty returns false on an error such as a missing folder, so the second test makes a folder
  // that was never created count as empty.
  return std::filesystem::is_empty(path, ignored) || !std::filesystem::exists(path);
}

// The child builds a buffer, reports its segment and blocks. The parent confirms that the segment
// exists, kills the server and only then lets the child go on, so the grab is certain to meet a
// dead connection.
TEST(CaptureConnectionLossTest, ServerGoingAwayLeavesNoSegmentOrMarker) {
  testsupport::AppTempDir app;
  for (bool useShm : {true, false}) {
    SCOPED_TRACE(useShm ? "shared memory segment" : "plain segment");
    Xvfb xvfb(smallScreen());
    // Created before the fork so that both processes inherit them: fromChild carries the segment
    // text, toChild the signal to go on.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t pid = testsupport::startChild([&] {
      testsupport::reopenToolkitDisplay(xvfb);
      // Declared before the buffer, and so destroyed after it, while the pointer lets the override
      // be made only for the plain run.
      std::unique_ptr<ParamOverride> noShm;
      if (!useShm)
        noShm = std::make_unique<ParamOverride>("_UseXShm", "0");
      tx::PixelBufferX11 pb(tx::rootWindow, nullptr, Rect());
      // The newline marks the end of the text, where the parent cuts it.
      std::string text = segmentText(pb.getSharedMem()) + "\n";
      if (write(fromChild[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return 3;
      char go;
      if (read(toChild[0], &go, 1) != 1)
        return 4;
      // The connection is gone: the first request that needs an answer ends the process.
      pb.grabRegion(rfb::Region(Rect(0, 0, 10, 10)));
      XSync(tx::dpy, False);
      // Reached only if the process outlives the loss of its server, which the parent treats as a
      // failure through the zero code.
      return 0;
    });
    close(toChild[0]);
    // With the parent's own write end closed, its read returns 0 instead of blocking should the
    // child end before reporting.
    close(fromChild[1]);
    char buffer[256] = {};
    ssize_t got = read(fromChild[0], buffer, sizeof(buffer) - 1);
    ASSERT_GT(got, 2);
    std::string segment(buffer, strchr(buffer, '\n') - buffer);
    // Without this check, the later finding that the segment is gone could also mean that it was
    // never there.
    EXPECT_TRUE(segmentExists(segment)) << segment;

    xvfb.kill();
    EXPECT_EQ(write(toChild[1], "g", 1), 1);
    testsupport::ChildEnd end = testsupport::waitChild(pid);
    close(toChild[1]);
    close(fromChild[0]);
    EXPECT_TRUE(end.exited);
    EXPECT_NE(end.code, 0) << "the process went on without its X server";

    // Checked after the child has been waited for, when the kernel has dropped its attachments. A
    // POSIX segment does not vanish with its process, so the plain run passes only if it was
    // removed on the way out.
    EXPECT_FALSE(segmentExists(segment)) << segment;
    EXPECT_TRUE(folderEmpty(app / "shm/SysV"));
    EXPECT_TRUE(folderEmpty(app / "shm/Posix"));
  }
}

} // namespace
