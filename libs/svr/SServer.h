// The server side as the desktop sees it: what the desktop reports goes to the server core
// through these operations.
#pragma once

#include <cstdint>

namespace plat {
class Exception;
}

namespace rfb {
class Cursor;
class PixelBuffer;
class Region;
struct Point;
struct UpdateInfo;
} // namespace rfb

namespace svr {

// Why the viewers are to be disconnected.
struct FailureReason {
  const char* message = nullptr;
  // Sent instead of the message when set.
  const char* longText = nullptr;
  const char* type = nullptr;
  uint32_t code = 0;
};

class SServer {
public:
  virtual ~SServer() = default;
  // The framebuffer now being served (null: none). It must stay valid until it is replaced.
  virtual void setPixelBuffer(rfb::PixelBuffer* pb) = 0;
  // count 0 stands for every entry from first to the end of the buffer's colour map.
  virtual void setColourMapEntries(int first, int count) = 0;
  virtual void serverCutText(int len, const char* text) = 0;
  virtual void bell() = 0;
  // Whether the server core waits for an update.
  virtual bool updateRequested() = 0;
  virtual void desktopFailure(const plat::Exception& e) = 0;
  virtual void closeClients(const FailureReason& reason) = 0;
  // Copies the update's pixels into the framebuffer and sends it; answers the outstanding request.
  virtual void fbUpdate(rfb::UpdateInfo& info) = 0;
  // null: no cursor.
  virtual void setCursorImage(const rfb::Cursor* cursor) = 0;
  virtual void setCursorPos(const rfb::Point& pos) = 0;
  // Input reached the desktop that did not come from the server core.
  virtual void localInput() {}
  virtual void setBlankRegion(const rfb::Region& region) = 0;
};

} // namespace svr
