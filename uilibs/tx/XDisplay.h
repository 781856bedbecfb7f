// The process's one X connection and the values every X-side unit reads: display, root window,
// colormap, default pixels, GC and font, the pointer button map; pixel formats of X visuals; and
// the work still done when the connection is lost, which Xlib answers by ending the process.
#pragma once

#include <X11/Xlib.h>

#include "base/rfb/PixelFormat.h"

namespace tx {

// Null until initDisplay succeeds; never closed (the process exit closes it).
extern Display* dpy;
// The root window of the default screen.
extern Window rootWindow;
// The default screen's default colormap, or a private one with the owncmap parameter.
extern Colormap colormap;
// The grey ramp: black, 0xbbbb, 0xeeee, 0x5555, 0x8888, white.
extern unsigned long blackPixel, defaultBgPixel, lightPixel, darkPixel, scrollbarBgPixel,
    whitePixel;
extern GC defaultGC;
extern XFontStruct* defaultFS;
extern Font defaultFont;
// The pointer button map; numButtons entries are valid (at most 8).
extern unsigned char buttonMap[8];
extern int numButtons;

// Opens the connection (DISPLAY is set to displayName when that is not empty) and fills the
// values above. A failed open is retried once with XAUTHLOCALHOSTNAME set to "localhost"; a
// second failure throws plat::Exception. Does nothing once a display is open.
void initDisplay(const char* displayName);

// Read-only cells for n colours in colormap, each pixel written into the colour; on a full
// palette the nearest shareable cells are taken instead. Never fails.
void allocColours(XColor* colours, int n);

// Bits per pixel of the server's pixmap format for depth (8, 16, 24 or 32; else throws), and its
// scanline pad in bits when scanlinePad is not null.
int pixmapFormatBpp(int depth, int* scanlinePad);
// The format of images of visual at depth; palette visuals only at 8 bits and depth 8.
rfb::PixelFormat pixelFormatFromVisual(Visual* visual, int depth, int* scanlinePad);

// The number of the open display, -1 when none is open or its name holds no plain number.
int displayNumber();

struct DecorationSize {
  int width;
  int height;
};
// The WMDecorationWidth and WMDecorationHeight settings.
DecorationSize wmDecorationSize();

// Told just before the X connection ends the process: it was lost (the server died or closed
// it), or an X error came that no error scope caught. For what must not outlive the process
// although no destructor will run, such as shared memory the server holds. Called newest first,
// on the loop thread; may make no X call.
class ConnectionLossCallback {
public:
  virtual void connectionLost() = 0;

protected:
  ~ConnectionLossCallback() = default;
};
// Adds or removes (every entry of) callback. initDisplay installs the I/O error and the error
// handlers that run the callbacks and then the handler that was in force before (Xlib's: message
// and exit).
void addConnectionLossCallback(ConnectionLossCallback* callback, bool add);

} // namespace tx
