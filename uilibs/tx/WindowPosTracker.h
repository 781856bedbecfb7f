// Follows the rectangles of the top-level windows (the root's children) and tells its callback,
// for every configure event of one, the rectangle before and after. Rectangles are in root
// coordinates, borders included on both sides.
#pragma once

#include <X11/Xlib.h>

#include <map>

#include "base/rfb/Rect.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

class WindowPosTracker : public TXEventHandler, public EnumWindowsCallback {
public:
  class Callback {
  public:
    // Told for every ConfigureNotify, also when the rectangle did not change; old is empty for
    // a window not known before.
    virtual void windowMoved(Window w, const rfb::Rect& oldRect, const rfb::Rect& newRect) = 0;
    virtual ~Callback() = default;
  };

  // Idle until start; callback may be null.
  explicit WindowPosTracker(Callback* callback);
  ~WindowPosTracker() override;
  WindowPosTracker(const WindowPosTracker&) = delete;
  WindowPosTracker& operator=(const WindowPosTracker&) = delete;

  // Selects SubstructureNotify on the root and records every top-level window anew; returns the
  // walk's result.
  bool start();
  // Stops following; the recorded rectangles stay until the next start.
  void stop();

  // Never consumes an event.
  bool handleEvent(XEvent* event) override;
  // Records one top-level window during start.
  bool window(Window w) override;

  Callback* callback;
  std::map<Window, rfb::Rect> windowRects;
};

} // namespace tx
