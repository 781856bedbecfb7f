// The functions of libXdamage, libXfixes, libXrandr and libXRes that the program uses, defined
// here under their public names and forwarded to the real library found at run time, so that the
// program runs on systems without those libraries. Callers write ordinary extension calls.
// A call that waits for a reply on the event connection first reads what the X server holds for
// it through the queue's bound (readBacklog, XEventDispatch.h); the cursor image, asked in every
// turn of the loop while the cursor changes, is asked over XCB instead (libxcb-xfixes, also bound
// at run time), whose wait reads through that bound, and through Xlib only without that library.
//
// Each function has one binding, made on its first call and kept (or kept failed) for the life
// of the process; its library handle is closed at exit. An unbound function throws
// DynamicFnLoadFailed, except the QueryExtension functions, which answer False unless every
// function their users rely on is bound, so that the callers' ordinary presence test covers the
// client library too.

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>
#include <xcb/res.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "base/plat/unix/DynamicFn.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"
#include "uilibs/tx/extensionBinding.h"

namespace {

constexpr char damageLib[] = "Xdamage[1]";
constexpr char fixesLib[] = "Xfixes[3,2,1]";
constexpr char randrLib[] = "Xrandr[2]";
constexpr char resLib[] = "XRes[1]";
// XFixes over XCB, for the one request the agent makes in every turn of its loop during a flood.
constexpr char xcbFixesLib[] = "xcb-xfixes[0]";
// X-Resource over XCB, for the desktop walk's own connection.
constexpr char xcbResLib[] = "xcb-res[0]";

// The binding of one function. Its handle is closed at exit, but the library itself stays mapped
// to the end: it has hooks with Xlib that run when a display closes, which may come later.
struct Slot {
  Slot(const char* lib, const char* name) : binding(lib, name, false) {
    Dl_info where;
    if (binding.fn && dladdr(binding.fn, &where) && where.dli_fname)
      dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
  plat::DynamicFn binding;
};

bool allBound(std::initializer_list<const plat::DynamicFn*> slots) {
  for (const plat::DynamicFn* slot : slots)
    if (!slot->fn)
      return false;
  return true;
}

} // namespace

// The binding of one function: a function-local static, so it is made once, on first use.
#define QIV_EXT_SLOT(lib, name)                                                                   \
  static plat::DynamicFn& slot_##name() {                                                          \
    static Slot slot(lib, #name);                                                                  \
    return slot.binding;                                                                           \
  }

#define QIV_EXT_FORWARD(lib, ret, name, params, args)                                             \
  QIV_EXT_SLOT(lib, name)                                                                          \
  ret name params {                                                                                \
    return reinterpret_cast<decltype(&name)>(slot_##name().require(lib, #name)) args;             \
  }

// The same for a function that waits for a reply.
#define QIV_EXT_FORWARD_REPLY(lib, ret, name, params, args)                                       \
  QIV_EXT_SLOT(lib, name)                                                                          \
  ret name params {                                                                                \
    auto fn = reinterpret_cast<decltype(&name)>(slot_##name().require(lib, #name));               \
    if (dpy == tx::dpy)                                                                            \
      tx::readBacklog();                                                                           \
    return fn args;                                                                                \
  }

// A QueryExtension function: False, out-arguments untouched, unless the function and its
// presence set are all bound.
#define QIV_EXT_QUERY(lib, name, ...)                                                             \
  QIV_EXT_SLOT(lib, name)                                                                          \
  Bool name(Display* dpy, int* eventBase, int* errorBase) {                                        \
    if (!allBound({&slot_##name(), __VA_ARGS__}))                                                  \
      return False;                                                                                \
    return reinterpret_cast<decltype(&name)>(slot_##name().fn)(dpy, eventBase, errorBase);        \
  }

// XFixes.

QIV_EXT_FORWARD(fixesLib, Status, XFixesQueryVersion, (Display * dpy, int* major, int* minor),
                (dpy, major, minor))
QIV_EXT_FORWARD(fixesLib, void, XFixesSelectSelectionInput,
                (Display * dpy, Window win, Atom selection, unsigned long eventMask),
                (dpy, win, selection, eventMask))
QIV_EXT_FORWARD(fixesLib, void, XFixesSelectCursorInput,
                (Display * dpy, Window win, unsigned long eventMask), (dpy, win, eventMask))
QIV_EXT_SLOT(fixesLib, XFixesGetCursorImage)
QIV_EXT_SLOT(xcbFixesLib, xcb_xfixes_get_cursor_image)
QIV_EXT_SLOT(xcbFixesLib, xcb_xfixes_get_cursor_image_cursor_image)

namespace {

// The cursor image asked over XCB on the event connection, its wait reading through the queue's
// bound (a client switching the cursor as fast as it can makes an event per switch, and this is
// asked once per turn of the loop). In one block, as Xlib's is, so that XFree frees it. Null with
// the error reported when the request failed.
XFixesCursorImage* cursorImageOverXcb() {
  auto ask = reinterpret_cast<decltype(&xcb_xfixes_get_cursor_image)>(
      slot_xcb_xfixes_get_cursor_image().fn);
  auto pixelsOf = reinterpret_cast<decltype(&xcb_xfixes_get_cursor_image_cursor_image)>(
      slot_xcb_xfixes_get_cursor_image_cursor_image().fn);
  xcb_connection_t* connection = tx::xcbConnection();
  // XCB asks the X server for the extension's number at its first request on a connection,
  // waiting for that answer itself.
  static xcb_connection_t* numbered = nullptr;
  if (numbered != connection)
    tx::readBacklog();
  numbered = connection;
  xcb_generic_error_t* error = nullptr;
  auto* reply = static_cast<xcb_xfixes_get_cursor_image_reply_t*>(
      tx::waitForReply(ask(connection).sequence, &error));
  if (!reply) {
    tx::reportXError(error);
    free(error);
    return nullptr;
  }
  // The reply's length, in 32-bit units, is its pixels: a server that names more pixels than it
  // sends gets no image, as with Xlib.
  size_t count = size_t(reply->width) * reply->height;
  XFixesCursorImage* image = nullptr;
  if (count <= reply->length)
    image = static_cast<XFixesCursorImage*>(
        malloc(sizeof(XFixesCursorImage) + count * sizeof(unsigned long) + 1));
  if (image) {
    image->x = reply->x;
    image->y = reply->y;
    image->width = reply->width;
    image->height = reply->height;
    image->xhot = reply->xhot;
    image->yhot = reply->yhot;
    image->cursor_serial = reply->cursor_serial;
    image->pixels = reinterpret_cast<unsigned long*>(image + 1);
    std::copy_n(pixelsOf(reply), count, image->pixels);
    image->atom = None;
    char* name = reinterpret_cast<char*>(image->pixels + count);
    *name = '\0';
    image->name = name;
  }
  free(reply);
  return image;
}

} // namespace

XFixesCursorImage* XFixesGetCursorImage(Display* dpy) {
  auto fn = reinterpret_cast<decltype(&XFixesGetCursorImage)>(
      slot_XFixesGetCursorImage().require(fixesLib, "XFixesGetCursorImage"));
  if (dpy != tx::dpy)
    return fn(dpy);
  if (slot_xcb_xfixes_get_cursor_image().fn && slot_xcb_xfixes_get_cursor_image_cursor_image().fn)
    return cursorImageOverXcb();
  tx::readBacklog();
  return fn(dpy);
}
QIV_EXT_FORWARD(fixesLib, XserverRegion, XFixesCreateRegion,
                (Display * dpy, XRectangle* rectangles, int nrectangles),
                (dpy, rectangles, nrectangles))
QIV_EXT_FORWARD(fixesLib, void, XFixesDestroyRegion, (Display * dpy, XserverRegion region),
                (dpy, region))
QIV_EXT_FORWARD_REPLY(fixesLib, XRectangle*, XFixesFetchRegionAndBounds,
                (Display * dpy, XserverRegion region, int* nrectanglesRet, XRectangle* bounds),
                (dpy, region, nrectanglesRet, bounds))
QIV_EXT_FORWARD(fixesLib, void, XFixesSetWindowShapeRegion,
                (Display * dpy, Window win, int shapeKind, int xOff, int yOff,
                 XserverRegion region),
                (dpy, win, shapeKind, xOff, yOff, region))

// The cursor and selection functions; the region functions belong to damage capture and are
// checked with DAMAGE, so a library without them still tracks the cursor and the clipboard.
QIV_EXT_QUERY(fixesLib, XFixesQueryExtension, &slot_XFixesQueryVersion(),
              &slot_XFixesSelectSelectionInput(), &slot_XFixesSelectCursorInput(),
              &slot_XFixesGetCursorImage())

// DAMAGE.

QIV_EXT_FORWARD(damageLib, Status, XDamageQueryVersion, (Display * dpy, int* major, int* minor),
                (dpy, major, minor))
QIV_EXT_FORWARD(damageLib, Damage, XDamageCreate, (Display * dpy, Drawable drawable, int level),
                (dpy, drawable, level))
QIV_EXT_FORWARD(damageLib, void, XDamageDestroy, (Display * dpy, Damage damage), (dpy, damage))
QIV_EXT_FORWARD(damageLib, void, XDamageSubtract,
                (Display * dpy, Damage damage, XserverRegion repair, XserverRegion parts),
                (dpy, damage, repair, parts))

// Every function damage capture calls, the XFixes region functions included: without one of
// them capture falls back to polling instead of failing when the desktop starts.
QIV_EXT_QUERY(damageLib, XDamageQueryExtension, &slot_XDamageQueryVersion(),
              &slot_XDamageCreate(), &slot_XDamageDestroy(), &slot_XDamageSubtract(),
              &slot_XFixesCreateRegion(), &slot_XFixesDestroyRegion(),
              &slot_XFixesFetchRegionAndBounds())

// RANDR.

QIV_EXT_FORWARD(randrLib, Status, XRRQueryVersion, (Display * dpy, int* major, int* minor),
                (dpy, major, minor))
QIV_EXT_FORWARD_REPLY(randrLib, XRRScreenResources*, XRRGetScreenResources,
                (Display * dpy, Window window), (dpy, window))
QIV_EXT_FORWARD(randrLib, void, XRRFreeScreenResources, (XRRScreenResources * resources),
                (resources))
QIV_EXT_FORWARD_REPLY(randrLib, XRROutputInfo*, XRRGetOutputInfo,
                (Display * dpy, XRRScreenResources* resources, RROutput output),
                (dpy, resources, output))
QIV_EXT_FORWARD(randrLib, void, XRRFreeOutputInfo, (XRROutputInfo * outputInfo), (outputInfo))
QIV_EXT_FORWARD_REPLY(randrLib, XRRCrtcInfo*, XRRGetCrtcInfo,
                (Display * dpy, XRRScreenResources* resources, RRCrtc crtc),
                (dpy, resources, crtc))
QIV_EXT_FORWARD(randrLib, void, XRRFreeCrtcInfo, (XRRCrtcInfo * crtcInfo), (crtcInfo))
QIV_EXT_FORWARD(randrLib, Status, XRRSetCrtcConfig,
                (Display * dpy, XRRScreenResources* resources, RRCrtc crtc, Time timestamp, int x,
                 int y, RRMode mode, Rotation rotation, RROutput* outputs, int noutputs),
                (dpy, resources, crtc, timestamp, x, y, mode, rotation, outputs, noutputs))
QIV_EXT_FORWARD_REPLY(randrLib, Status, XRRGetScreenSizeRange,
                (Display * dpy, Window window, int* minWidth, int* minHeight, int* maxWidth,
                 int* maxHeight),
                (dpy, window, minWidth, minHeight, maxWidth, maxHeight))
QIV_EXT_FORWARD(randrLib, void, XRRSetScreenSize,
                (Display * dpy, Window window, int width, int height, int mmWidth, int mmHeight),
                (dpy, window, width, height, mmWidth, mmHeight))
QIV_EXT_FORWARD(randrLib, XRRModeInfo*, XRRAllocModeInfo, (const char* name, int nameLength),
                (name, nameLength))
QIV_EXT_FORWARD(randrLib, void, XRRFreeModeInfo, (XRRModeInfo * modeInfo), (modeInfo))
QIV_EXT_FORWARD(randrLib, RRMode, XRRCreateMode,
                (Display * dpy, Window window, XRRModeInfo* modeInfo), (dpy, window, modeInfo))
QIV_EXT_FORWARD(randrLib, void, XRRDestroyMode, (Display * dpy, RRMode mode), (dpy, mode))
QIV_EXT_FORWARD(randrLib, void, XRRAddOutputMode, (Display * dpy, RROutput output, RRMode mode),
                (dpy, output, mode))
QIV_EXT_FORWARD(randrLib, void, XRRDeleteOutputMode,
                (Display * dpy, RROutput output, RRMode mode), (dpy, output, mode))

QIV_EXT_QUERY(randrLib, XRRQueryExtension, &slot_XRRQueryVersion())

// X-Resource: the processes behind the server's clients, for desktop-owner detection.

QIV_EXT_FORWARD(resLib, Status, XResQueryVersion, (Display * dpy, int* major, int* minor),
                (dpy, major, minor))
QIV_EXT_FORWARD_REPLY(resLib, Status, XResQueryClientIds,
                (Display * dpy, long numSpecs, XResClientIdSpec* specs, long* numIds,
                 XResClientIdValue** ids),
                (dpy, numSpecs, specs, numIds, ids))
QIV_EXT_FORWARD(resLib, pid_t, XResGetClientPid, (XResClientIdValue * value), (value))
QIV_EXT_FORWARD(resLib, void, XResClientIdsDestroy, (long numIds, XResClientIdValue* ids),
                (numIds, ids))

QIV_EXT_QUERY(resLib, XResQueryExtension, &slot_XResQueryVersion(), &slot_XResQueryClientIds(),
              &slot_XResGetClientPid(), &slot_XResClientIdsDestroy())

// X-Resource over XCB.

QIV_EXT_FORWARD(xcbResLib, xcb_res_query_client_ids_cookie_t, xcb_res_query_client_ids,
                (xcb_connection_t * c, uint32_t numSpecs, const xcb_res_client_id_spec_t* specs),
                (c, numSpecs, specs))
QIV_EXT_FORWARD(xcbResLib, xcb_res_client_id_value_iterator_t,
                xcb_res_query_client_ids_ids_iterator,
                (const xcb_res_query_client_ids_reply_t* reply), (reply))
QIV_EXT_FORWARD(xcbResLib, void, xcb_res_client_id_value_next,
                (xcb_res_client_id_value_iterator_t * it), (it))
QIV_EXT_FORWARD(xcbResLib, uint32_t*, xcb_res_client_id_value_value,
                (const xcb_res_client_id_value_t* value), (value))
QIV_EXT_FORWARD(xcbResLib, int, xcb_res_client_id_value_value_length,
                (const xcb_res_client_id_value_t* value), (value))

bool tx::xcbClientIdsBound() {
  return allBound({&slot_xcb_res_query_client_ids(), &slot_xcb_res_query_client_ids_ids_iterator(),
                   &slot_xcb_res_client_id_value_next(), &slot_xcb_res_client_id_value_value(),
                   &slot_xcb_res_client_id_value_value_length()});
}
