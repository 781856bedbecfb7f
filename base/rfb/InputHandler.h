// The receiver of a viewer's input: keys, pointer and pasted text.
#pragma once

#include "base/rfb/Rect.h"

namespace rfb {

class InputHandler {
public:
  virtual ~InputHandler() = default;
  virtual void keyEvent(unsigned keysym, bool down) = 0;
  // With relative, position is a movement rather than a place on the screen.
  virtual void pointerEvent(const Point& position, int buttonMask, bool relative) = 0;
  // length bytes of text, not NUL-terminated.
  virtual void clientCutText(int length, const char* text) = 0;
};

} // namespace rfb
