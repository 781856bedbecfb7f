#include "libs/svr/AgentAppX11.h"

#include "base/os/AppLoop.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/unix/SharedMemPosix.h"
#include "base/rdr/OutStreamV4.h"
#include "base/rfb/Region.h"

namespace svr {

namespace {

plat::LogSrc appLog("AgentAppX11");
plat::LogSrc serverSideLog("AgentServerX11");

} // namespace

// The stand-in desktop's framebuffer: pixels in a POSIX segment that the server core can map.
class StandInDesktop::SharedPixelBuffer : public rfb::FullFramePixelBuffer {
public:
  SharedPixelBuffer(const rfb::PixelFormat& pf, const rfb::Rect& rect)
      : SharedPixelBuffer(pf, rect,
                          std::make_unique<plat::SharedMemPosix>(rect.width() * rect.height() * pf.bpp / 8)) {}
  plat::SharedMem* getSharedMem() override { return shm.get(); }

private:
  SharedPixelBuffer(const rfb::PixelFormat& pf, const rfb::Rect& rect,
                    std::unique_ptr<plat::SharedMem> segment)
      : rfb::FullFramePixelBuffer(pf, rect, nullptr, static_cast<uint8_t*>(segment->data), 0),
        shm(std::move(segment)) {}

  std::unique_ptr<plat::SharedMem> shm;
};

StandInDesktop::~StandInDesktop() {
  if (server)
    stop();
}

void StandInDesktop::start(SServer* server_) {
  server = server_;
  pb = std::make_unique<SharedPixelBuffer>(getPixelFormat(), getRect());
  pb->fillRect(pb->getRect(), 0);
  scheduler.server = server;
  server->setPixelBuffer(pb.get());
  pollTimer.start(pollMs);
}

void StandInDesktop::stop() {
  pollTimer.stop();
  scheduler.server = nullptr;
  if (server)
    server->setPixelBuffer(nullptr);
  server = nullptr;
  pb.reset();
}

void StandInDesktop::framebufferUpdateRequest() {
  scheduler.tryUpdate();
}

rfb::Rect StandInDesktop::getRect() {
  return rfb::Rect(0, 0, width, height);
}

rfb::PixelFormat StandInDesktop::getPixelFormat() {
  return rfb::PixelFormat::rgb888();
}

void StandInDesktop::keyEvent(unsigned keysym, bool down) {
  appLog.debug("keyEvent 0x%x down %d", keysym, down ? 1 : 0);
}

void StandInDesktop::pointerEvent(const rfb::Point& position, int buttonMask, bool relative) {
  appLog.debug("pointerEvent %d,%d buttons 0x%x relative %d", position.x, position.y, buttonMask,
               relative ? 1 : 0);
}

void StandInDesktop::clientCutText(int length, const char* text) {
  appLog.debug("clientCutText %d bytes: %.*s", length, length, text);
}

bool StandInDesktop::timerExpired(plat::Timer*) {
  scheduler.addChanged(rfb::Region(getRect()));
  scheduler.trigger();
  return true;
}

AgentAppX11::AgentAppX11(io::IoHolder connection) : server(this, &desktop) {
  server.accept(connection.release());
  server.channel.registerReader("SetXServerOwner", &shmPermGetter);
  shmPermGetter.ipc = &server.channel;
  // Display modes need X; until they exist the server core hears that they are unsupported.
  rdr::OutStreamV4& out = server.channel.writeMsg("displayModesSupported");
  out.writeU8(0);
  out.endMsg(true);
}

AgentAppX11::~AgentAppX11() = default;

void AgentAppX11::serverDisconnected() {
  serverSideLog.info("Quitting on server disconnect");
  os::AppLoop::quit(0);
}

} // namespace svr
