/*
 * Opens the process's X connection and derives from it the shared values that the rest of the
 * toolkit draws with. initDisplay sets the connection first, then the error handlers, the
 * colormap, the pixels allocated in it, and the GC and font that use them; each step relies on the
 * earlier ones. The colour and pixel format functions use that connection unchecked, so they need
 * a successful initDisplay, while displayNumber and the callback list also work before it. When
 * the connection fails or an error goes uncaught, the installed handlers run the callback list
 * before the process ends.
 */
#include "uilibs/tx/XDisplay.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/plat/ConfigParameter.h"
#include "base/plat/Exception.h"
#include "base/plat/unix/osutil.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

Display* dpy = nullptr;
Window rootWindow = 0;
Colormap colormap = 0;
unsigned long blackPixel, defaultBgPixel, lightPixel, darkPixel, scrollbarBgPixel, whitePixel;
GC defaultGC = nullptr;
XFontStruct* defaultFS = nullptr;
Font defaultFont = 0;
unsigned char buttonMap[8];
int numButtons = 0;

namespace {

plat::BoolParameter owncmap("owncmap",
                            "Use a private colormap rather than the default one, to prevent other "
                            "applications of being starved of colors.",
                            false, true);
plat::BoolParameter xsync("xsync", "Enable X synchronization for debugging", false, true);
plat::IntParameter wmDecorationWidth("WMDecorationWidth",
                                     "Width of window manager decoration around a window", 6, true,
                                     nullptr, 0, INT_MAX);
plat::IntParameter wmDecorationHeight("WMDecorationHeight",
                                      "Height of window manager decoration around a window", 24,
                                      true, nullptr, 0, INT_MAX);

// The connection-loss callbacks, oldest first, and the I/O error handler they run before.
std::vector<ConnectionLossCallback*>& lossCallbacks() {
  // Built on first use, so a static object of another unit can register before this file's own
  // statics are set up.
  static std::vector<ConnectionLossCallback*> callbacks;
  return callbacks;
}
XIOErrorHandler previousIOErrorHandler = nullptr;
XErrorHandler previousErrorHandler = nullptr;

void runLossCallbacks() {
  // A callback may remove itself or others: each is called only while it is still registered.
  std::vector<ConnectionLossCallback*> pending = lossCallbacks();
  // Walking a copy keeps the iterators valid while callbacks change the list. With A, B, C
  // registered, C runs first; if it removes A, B still runs and A is skipped. One added during the
  // walk is not called.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    const std::vector<ConnectionLossCallback*>& now = lossCallbacks();
    if (std::find(now.begin(), now.end(), *it) != now.end())
      (*it)->connectionLost();
  }
}

int connectionLost(Display* display) {
  runLossCallbacks();
  if (previousIOErrorHandler)
    return previousIOErrorHandler(display);
  exit(1);
}

// An X error outside every error scope: the handler before (Xlib's) reports it and ends the
// process. The callbacks have let go of what they hold by then, so the process ends in any case.
int uncaughtError(Display* display, XErrorEvent* event) {
  // Must come before the earlier handler, since Xlib's default one exits and does not return here.
  runLossCallbacks();
  if (previousErrorHandler)
    previousErrorHandler(display, event);
  exit(1);
}

} // namespace

void initDisplay(const char* displayName) {
  if (dpy)
    return;
  if (displayName && *displayName)
    os::setEnv("DISPLAY", displayName);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    os::setEnv("XAUTHLOCALHOSTNAME", "localhost");
    display = XOpenDisplay(nullptr);
    if (!display)
      throw plat::Exception(plat::formatted, "unable to open display \"%s\"",
                            XDisplayName(nullptr));
  }
  // Set only after a successful open, so a call that threw leaves dpy null and a later call can
  // try again.
  dpy = display;
  XIOErrorHandler previous = XSetIOErrorHandler(connectionLost);
  // Storing our own handler as the previous one would make connectionLost call itself without end.
  // The error handler below has the same guard.
  if (previous != connectionLost)
    previousIOErrorHandler = previous;
  XErrorHandler previousError = XSetErrorHandler(uncaughtError);
  if (previousError != uncaughtError)
    previousErrorHandler = previousError;
  if (xsync.getValue())
    XSynchronize(dpy, True);
  int screen = DefaultScreen(dpy);
  rootWindow = RootWindow(dpy, screen);
  if (owncmap.getValue())
    colormap = XCreateColormap(dpy, rootWindow, DefaultVisual(dpy, screen), AllocNone);
  else
    colormap = DefaultColormap(dpy, screen);

  // The order is tied to the ramp indexes assigned after allocColours; change both together.
  const unsigned short greys[] = {0x0000, 0xbbbb, 0xeeee, 0x5555, 0x8888, 0xffff};
  XColor ramp[6];
  for (int i = 0; i < 6; ++i) {
    ramp[i] = XColor{};
    ramp[i].red = ramp[i].green = ramp[i].blue = greys[i];
    ramp[i].flags = DoRed | DoGreen | DoBlue;
  }
  allocColours(ramp, 6);
  blackPixel = ramp[0].pixel;
  defaultBgPixel = ramp[1].pixel;
  lightPixel = ramp[2].pixel;
  darkPixel = ramp[3].pixel;
  scrollbarBgPixel = ramp[4].pixel;
  whitePixel = ramp[5].pixel;

  defaultGC = XCreateGC(dpy, rootWindow, 0, nullptr);
  defaultFS = XLoadQueryFont(dpy, "-*-helvetica-medium-r-*-*-12-*-*-*-*-*-*-*");
  if (!defaultFS)
    defaultFS = XLoadQueryFont(dpy, "fixed");
  if (!defaultFS) {
    fprintf(stderr, "Failed to load any font\n");
    exit(1);
  }
  defaultFont = defaultFS->fid;
  XSetForeground(dpy, defaultGC, blackPixel);
  XSetBackground(dpy, defaultGC, defaultBgPixel);
  XSetFont(dpy, defaultGC, defaultFont);

  boundEventQueue();
  selectRootEvents(&cutBufferEventHandler, true, PropertyChangeMask);

  // The result is the number of buttons the pointer has, which can exceed the 8 entries filled in.
  // With 12 buttons n is 12 and numButtons becomes 8, so loops over buttonMap stay inside it.
  int n = XGetPointerMapping(dpy, buttonMap, 8);
  numButtons = n < 8 ? n : 8;
}

void allocColours(XColor* colours, int n) {
  std::vector<bool> allocated(size_t(n), false);
  bool all = true;
  // Goes on after a failure, so every colour that can have its own cell gets it, and only the
  // others take a substitute below.
  for (int i = 0; i < n; ++i) {
    allocated[size_t(i)] = XAllocColor(dpy, colormap, &colours[i]) != 0;
    all = all && allocated[size_t(i)];
  }
  if (all)
    return;

  int cells = DefaultVisual(dpy, DefaultScreen(dpy))->map_entries;
  std::vector<XColor> map(static_cast<size_t>(cells));
  for (int i = 0; i < cells; ++i) {
    map[size_t(i)].pixel = (unsigned long)i;
    map[size_t(i)].flags = DoRed | DoGreen | DoBlue;
  }
  XQueryColors(dpy, colormap, map.data(), cells);

  // A cell is shareable when asking for its exact colour gives that very cell.
  std::vector<bool> shareable(size_t(cells), false);
  // Each successful probe takes a reference on the cell returned. If cells 3 and 7 hold the same
  // colour and the server answers 3 for both, 3 is marked and the reference from probing 7 is
  // given back at once. References on marked cells are kept, so that those cells cannot change
  // before one is chosen.
  for (int i = cells - 1; i >= 0; --i) {
    XColor probe = map[size_t(i)];
    if (!XAllocColor(dpy, colormap, &probe))
      continue;
    if (probe.pixel == (unsigned long)i)
      shareable[size_t(i)] = true;
    else
      XFreeColors(dpy, colormap, &probe.pixel, 1, 0);
  }

  std::vector<bool> used(size_t(cells), false);
  for (int c = 0; c < n; ++c) {
    if (allocated[size_t(c)])
      continue;
    int best = -1;
    long bestDistance = 0;
    for (int i = 0; i < cells; ++i) {
      if (!shareable[size_t(i)])
        continue;
      long dr = (long(map[size_t(i)].red) - long(colours[c].red)) / 2;
      long dg = (long(map[size_t(i)].green) - long(colours[c].green)) / 2;
      long db = (long(map[size_t(i)].blue) - long(colours[c].blue)) / 2;
      long distance = dr * dr + dg * dg + db * db;
      // For grey 0xbbbb, a cell of 0xaaaa differs by 4369 per channel, halved to 2184, which gives
      // 3 * 2184 * 2184 = 14309568. Grey 0xcccc is equally far, and the strict comparison then
      // keeps the lower index.
      if (best < 0 || distance < bestDistance) {
        best = i;
        bestDistance = distance;
      }
    }
    // With no shareable cell at all the colour gets pixel 0, whatever that cell shows, so the
    // caller still has a pixel to draw with.
    if (best < 0)
      best = 0;
    colours[c].pixel = (unsigned long)best;
    // Guards the index when the visual reports no cells, where best is 0 and the vector is empty.
    if (best < cells)
      used[size_t(best)] = true;
  }
  // Gives back the probe references of cells that no colour took; the chosen cells keep theirs,
  // which holds their colour in place.
  for (int i = 0; i < cells; ++i) {
    if (shareable[size_t(i)] && !used[size_t(i)]) {
      unsigned long pixel = (unsigned long)i;
      XFreeColors(dpy, colormap, &pixel, 1, 0);
    }
  }
}

int pixmapFormatBpp(int depth, int* scanlinePad) {
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count);
  int bpp = 0;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) {
      bpp = formats[i].bits_per_pixel;
      if (scanlinePad)
        *scanlinePad = formats[i].scanline_pad;
      break;
    }
  }
  if (formats)
    XFree(formats);
  // A depth the server does not list leaves bpp at 0 and fails here, as do formats of 1 or 4 bits.
  // The list is already freed, so throwing leaks nothing.
  if (bpp < 1 || bpp > 32 || bpp % 8 != 0)
    throw plat::Exception("Error: couldn't find suitable pixmap format");
  return bpp;
}

namespace {

// The lowest set bit's index and the mask shifted down by it; 255 and 0 for an empty mask.
void channel(unsigned long mask, int* max, int* shift) {
  // Counting trailing zeros is undefined for 0, hence the early return. A mask of 0x07e0 gives
  // shift 5 and max 63; max is the channel's largest value only if the mask bits are contiguous.
  if (!mask) {
    *shift = 255;
    *max = 0;
    return;
  }
  *shift = __builtin_ctzl(mask);
  *max = int(mask >> *shift);
}

} // namespace

rfb::PixelFormat pixelFormatFromVisual(Visual* visual, int depth, int* scanlinePad) {
  int bpp = pixmapFormatBpp(depth, scanlinePad);
  // This is the order the server uses for image data, which can differ from that of the machine
  // running this process.
  bool bigEndian = ImageByteOrder(dpy) == MSBFirst;
  bool trueColour = visual->c_class > 3;  // TrueColor or DirectColor
  int redMax = 0, greenMax = 0, blueMax = 0, redShift = 0, greenShift = 0, blueShift = 0;
  if (trueColour) {
    channel(visual->red_mask, &redMax, &redShift);
    channel(visual->green_mask, &greenMax, &greenShift);
    channel(visual->blue_mask, &blueMax, &blueShift);
  } else if (bpp != 8 || depth != 8) {
    throw plat::Exception(plat::formatted, "Unsupported palettized visual depth %d", depth);
  }
  return rfb::PixelFormat(bpp, depth, bigEndian, trueColour, redMax, greenMax, blueMax, redShift,
                          greenShift, blueShift, 0, 0);
}

int displayNumber() {
  if (!dpy)
    return -1;
  // Typical names are ":0", which gives 0, and "localhost:10.0", which gives 10 because the screen
  // after the dot is dropped.
  const char* name = XDisplayString(dpy);
  const char* colon = name ? strchr(name, ':') : nullptr;
  if (!colon)
    return -1;
  const char* start = colon + 1;
  // A double colon, the old DECnet form, is accepted like a single one.
  if (*start == ':')
    ++start;
  // Searching from behind the colon keeps dots in a host name from being taken for the screen
  // separator.
  const char* end = strchr(start, '.');
  if (!end)
    end = start + strlen(start);
  // Nine digits reach at most 999999999, which fits an int, so the sum below cannot overflow.
  if (end == start || end - start > 9)
    return -1;
  int number = 0;
  for (const char* p = start; p < end; ++p) {
    if (*p < '0' || *p > '9')
      return -1;
    number = number * 10 + (*p - '0');
  }
  return number;
}

DecorationSize wmDecorationSize() {
  return {wmDecorationWidth.getValue(), wmDecorationHeight.getValue()};
}

void addConnectionLossCallback(ConnectionLossCallback* callback, bool add) {
  std::vector<ConnectionLossCallback*>& callbacks = lossCallbacks();
  // Erasing first keeps each callback in the list at most once and makes adding it again move it
  // to the newest place. Removing an absent one changes nothing. The list holds plain pointers, so
  // a callback must be removed before it is destroyed.
  callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), callback), callbacks.end());
  if (add)
    callbacks.push_back(callback);
}

} // namespace tx
