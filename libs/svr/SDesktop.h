// The desktop as the server connection drives it: started and stopped by the server core, asked
// for updates, and handed the viewers' input.
#pragma once

#include "base/rfb/InputHandler.h"
#include "base/rfb/PixelFormat.h"
#include "base/rfb/Rect.h"

namespace svr {

class SServer;

class SDesktop : public rfb::InputHandler {
public:
  // Begins serving server, which stays valid until stop. Failures throw plat::Exception.
  virtual void start(SServer* server) = 0;
  virtual void stop() = 0;
  // The server core has asked for an update; one may be sent at once.
  virtual void framebufferUpdateRequest() = 0;
  virtual rfb::Rect getRect() = 0;
  virtual rfb::PixelFormat getPixelFormat() = 0;
};

} // namespace svr
