// The agent application as it stands before the X11 desktop exists: the real server connection
// serves the channel, driving a stand-in desktop without X, a small framebuffer in shared memory
// that is polled as a whole like a screen without damage reports.
#pragma once

#include <memory>

#include "base/io/IoHolder.h"
#include "base/plat/Timer.h"
#include "base/plat/unix/SharedMem.h"
#include "base/rfb/PixelBuffer.h"
#include "libs/svr/AgentShmPermGetter.h"
#include "libs/svr/SDesktop.h"
#include "libs/svr/SServerAgent.h"
#include "libs/svr/UpdateScheduler.h"

namespace svr {

class StandInDesktop : public SDesktop,
                       public UpdateScheduler::Callback,
                       public plat::Timer::Callback {
public:
  static constexpr int width = 64;
  static constexpr int height = 48;
  // Every poll marks the whole framebuffer changed.
  static constexpr int pollMs = 50;

  ~StandInDesktop() override;

  void start(SServer* server) override;
  void stop() override;
  void framebufferUpdateRequest() override;
  rfb::Rect getRect() override;
  rfb::PixelFormat getPixelFormat() override;
  void keyEvent(unsigned keysym, bool down) override;
  void pointerEvent(const rfb::Point& position, int buttonMask, bool relative) override;
  void clientCutText(int length, const char* text) override;
  void prepareUpdate() override {}
  bool timerExpired(plat::Timer* timer) override;

private:
  class SharedPixelBuffer;

  SServer* server = nullptr;
  std::unique_ptr<SharedPixelBuffer> pb;
  UpdateScheduler scheduler{this};
  plat::Timer pollTimer{this};
};

class AgentAppX11 : public SServerAgent::Callback {
public:
  // Accepts the channel ("init", "initRectAndPf", the IPC log destination), reads
  // "SetXServerOwner", and reports display modes as unsupported.
  explicit AgentAppX11(io::IoHolder connection);
  ~AgentAppX11() override;

  // The loop quits with 0.
  void serverDisconnected() override;

  StandInDesktop desktop;
  SServerAgent server;
  AgentShmPermGetter shmPermGetter;
};

} // namespace svr
