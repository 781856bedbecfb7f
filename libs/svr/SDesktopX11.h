// The agent's desktop: the X display captured into shared memory, its changes found by DAMAGE or
// by polling, the cursor image reported, and the capture area rebuilt when the screen or the
// chosen monitor changes.
#pragma once

#include <sys/ipc.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <memory>
#include <vector>

#include "base/plat/ConfigParameter.h"
#include "base/plat/String.h"
#include "base/plat/Timer.h"
#include "base/rfb/Rect.h"
#include "libs/svr/AgentMonitorSelect.h"
#include "libs/svr/DamageTest.h"
#include "libs/svr/SDesktop.h"
#include "libs/svr/SKeyboardX11.h"
#include "libs/svr/SPointerX11.h"
#include "libs/svr/UpdateScheduler.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {
class PixelBufferX11;
}

namespace svr {

class SDesktopX11 : public SDesktop,
                    public plat::Timer::Callback,
                    public tx::TXEventHandler,
                    public UpdateScheduler::Callback,
                    public SPointerX11Callback,
                    public DamageTestCallback,
                    public plat::ParameterChangedCallback,
                    public MonitorSelectCallback {
public:
  // The owner of the desktop.
  class Callback : public MonitorSelectResponse {
  public:
    virtual void clientCutText(int length, const char* text) = 0;
    // DAMAGE found unreliable (true) or sound (false).
    virtual void captureBroken(bool broken);
    // The owner and mode of the capture buffer's System V segments; null for the defaults.
    virtual const ipc_perm* getShmPerms();
  };

  // Probes XTest, XFixes, DAMAGE and RANDR and logs what is there.
  explicit SDesktopX11(Callback* callback);
  ~SDesktopX11() override;

  // Builds the capture buffer and begins capture; errors while building it propagate.
  void start(SServer* server) override;
  // Blanks and releases the capture buffer and ends capture.
  void stop() override;
  void framebufferUpdateRequest() override;
  // The whole default screen, whatever monitor is captured.
  rfb::Rect getRect() override;
  rfb::PixelFormat getPixelFormat() override;

  void keyEvent(unsigned keysym, bool down) override;
  // An absolute position is first clamped into the capture area.
  void pointerEvent(const rfb::Point& pos, int buttonMask, bool relative) override;
  void clientCutText(int length, const char* text) override;

  bool timerExpired(plat::Timer* timer) override;
  bool handleEvent(XEvent* event) override;
  void prepareUpdate() override;
  void flushDamage() override;
  // Ends the test: trusted DAMAGE stays, unreliable DAMAGE gives way to polling.
  void damageTestResult(DamageTest* test, bool any, bool all, bool nonFull) override;
  // The pointer's reports go to the server core.
  void cursorPosChanged(const rfb::Point& position) override;
  void localInput() override;
  void parameterChanged(plat::ConfigParameter* param, int priority) override;
  // The server core's monitor choice (null or empty: none); a name that matches no monitor is
  // logged and changes nothing.
  void selectMonitor(const char* name) override;

  // The rectangle a monitor text stands for: a rectangle written out, a CRTC number or an
  // output name; empty for none.
  rfb::Rect monitorRect(const char* text);


private:
  // Rebuilds the capture buffer; after a failure there is none.
  void setupPixelBuffer();
  // Limits grabbing to the area that the active monitors show.
  void setGrabClip();
  // Leaves the desktop without a capture buffer after a failed rebuild: the server connection,
  // the scheduler and the damage test let go of it first.
  void releasePixelBuffer();
  void updateCapture();
  bool startDamage();
  // The damage object, with what it reported so far thrown away.
  void createDamage();
  void stopDamage();
  // The damage object and its test, gone without a word to the owner.
  void destroyDamage();
  void fetchDamage();
  // Starts a damage test over the current capture buffer, in place of a running one.
  void startDamageTest();
  void reconfigure();
  // Sends the cursor image when force is set or the displayed cursor changed since the last one
  // sent (a round trip).
  void updateCursor(bool force);
  void startPolling();
  // The capture area in 16-bit coordinates.
  rfb::Region captureRegion() const;

  Callback* callback;
  SServer* server = nullptr;
  std::unique_ptr<tx::PixelBufferX11> pb;
  UpdateScheduler scheduler;
  SKeyboardX11 keyboard;
  SPointerX11 pointer;
  plat::Timer pollTimer;
  plat::Timer configureTimer;
  bool hasXFixes = false;
  bool hasDamage = false;
  bool hasRandr = false;
  int xfixesEventBase = -1;
  int xfixesErrorBase = -1;
  int damageEventBase = -1;
  int damageErrorBase = -1;
  unsigned long lastCursorSerial = ~0UL;
  // The serial of the cursor that the latest cursor event named; its image is taken once per
  // turn of the loop, when cursorTimer fires, however many events came meanwhile.
  unsigned long notifiedCursorSerial = ~0UL;
  plat::Timer cursorTimer{this};
  // The image's round trip waits for a full queue to drain, a second at most.
  tx::RoundTripGate cursorGate;
  tx::TXWindow cursorWindow;
  Damage damage = 0;
  XserverRegion damageRegion = 0;
  // The running damage test (CaptureMethod 0), or null.
  std::unique_ptr<DamageTest> damageTest;
  // A test that gave its verdict from inside its own timer callback is deleted once that
  // callback has returned, when endedTestTimer fires.
  std::unique_ptr<DamageTest> endedTest;
  plat::Timer endedTestTimer{this};
  plat::String selectedMonitor;
};

// Appends one record per monitor: each RANDR CRTC that drives an output, or the whole screen.
void enumerateMonitors(std::vector<MonitorRecord>& records);

} // namespace svr
