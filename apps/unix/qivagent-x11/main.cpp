// qivagent-x11: the desktop agent, started by the server core with a mode word and its channel.

#include <csignal>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/help.h"
#include "libs/svr/AgentAppX11.h"
#include "libs/svr/initAgent.h"
#include "uilibs/tx/AppLoop.h"

namespace {

plat::LogSrc vlog("qivagent-x11");

void setIfDifferent(plat::String& text, const char* value) {
  if (plat::strCompare(text.get(), value) != 0)
    text = value;
}

// Registers the quitting callback for SIGINT and SIGTERM until the process exits: a signal that
// arrives while the agent tears down is then dropped instead of ending it with a signal status.
void quitOnSignals() {
  static os::SignalHandlerApp callback(&vlog);
  for (int sig : {SIGINT, SIGTERM})
    os::SignalHandler::instance()->setCallback(sig, &callback, true);
}

} // namespace

int main(int argc, char** argv) {
  setIfDifferent(plat::versionInfo.version, "8.5.2 (r30)");
  setIfDifferent(plat::versionInfo.buildVersion, "8.5.2.30");
  try {
    io::IoHolder channel = svr::initAgent(argc, argv);
    // Opens the X display; a failure ends the agent with 1 like any other start-up failure.
    ui::AppLoop loop;
    quitOnSignals();
    svr::AgentAppX11 app(std::move(channel));
    return loop.run();
  } catch (const plat::Exception& e) {
    vlog.error("%s", e.message);
    return 1;
  }
}
