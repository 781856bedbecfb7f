// A private X server for tests: an Xvfb on a free display, with a second X client of the test's
// own, stopped with its owner however the test program ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/SavedEnv.h"

typedef struct _XDisplay Display;

namespace testsupport {

struct XvfbOptions {
  int width = 1920;
  int height = 1080;
  // 24, 16, 15 or 8 (8 gives a PseudoColor default visual).
  int depth = 24;
  // Extensions switched off, by their protocol names ("MIT-SHM", "DAMAGE", "RANDR", "XFIXES").
  std::vector<std::string> disabledExtensions;
  // Switches XTEST off.
  bool noXTest = false;
  // When set, the framebuffer is also a file in this folder ("Xvfb_screen0").
  std::string fbdir;
};

// Starts Xvfb with -displayfd, -noreset and -nolisten tcp and returns once it accepts
// connections; throws std::runtime_error when it does not start. The server dies with the
// process that started it, even when that process is killed (start it from the main thread: it
// is told when the starting thread ends).
class Xvfb {
public:
  explicit Xvfb(const XvfbOptions& options = {});
  // Stops the server (when this process started it) and closes the client.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // A default server shared by the tests of one program, started on first use and stopped at
  // exit. Tests that use it leave it as they found it (windows destroyed, selections let go).
  static Xvfb& shared();

  // ":N", for DISPLAY or XOpenDisplay.
  const std::string& displayName() const { return name; }
  // The test's own connection (null once the server was killed). Errors on it are fatal as
  // with any Xlib client, so tests that provoke errors do it on the code under test's side.
  Display* client() const { return display; }
  pid_t pid() const { return serverPid; }

  // Closes the client, stops the server and reaps it: the server goes away under whatever is
  // still connected to it.
  void kill();
  // Makes DISPLAY name this server for the guard's lifetime (for launched programs and for code
  // that opens the default display).
  class DisplayEnv {
  public:
    explicit DisplayEnv(const Xvfb& server);
    ~DisplayEnv();
    DisplayEnv(const DisplayEnv&) = delete;
    DisplayEnv& operator=(const DisplayEnv&) = delete;

  private:
    SavedEnv saved{"DISPLAY"};
  };

private:
  std::string name;
  pid_t serverPid = -1;
  pid_t owner = -1;  // the process that started the server (forked children do not stop it)
  Display* display = nullptr;
};

} // namespace testsupport
