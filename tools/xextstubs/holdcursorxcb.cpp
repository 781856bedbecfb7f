// XFixes' XCB library forwarding every call the agent makes to the real one, except that the
// cursor image's pixels, asked for once the X server's answer is in, hold the caller while the
// file named by QIV_HOLD_CURSOR_FILE exists (as holdcursor.cpp does for Xlib's library).
#include <xcb/xfixes.h>

#include "tools/xextstubs/forward.h"
#include "tools/xextstubs/holdWhileFlagged.h"

QIV_FORWARD(xcb_xfixes_get_cursor_image_cookie_t, xcb_xfixes_get_cursor_image,
            (xcb_connection_t * c), (c))

extern "C" uint32_t*
xcb_xfixes_get_cursor_image_cursor_image(const xcb_xfixes_get_cursor_image_reply_t* reply) {
  static auto fn = reinterpret_cast<decltype(&xcb_xfixes_get_cursor_image_cursor_image)>(
      real("xcb_xfixes_get_cursor_image_cursor_image"));
  uint32_t* pixels = fn(reply);
  holdWhileFlagged();
  return pixels;
}
