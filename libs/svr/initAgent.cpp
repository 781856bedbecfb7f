#include "libs/svr/initAgent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/io/LogDestIpc.h"
#include "base/loc/Localize.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/os/unix/LaunchedProcessPipe.h"
#include "base/plat/Configuration.h"
#include "base/plat/XmlConfig.h"
#include "base/plat/help.h"
#include "base/plat/numbers.h"
#include "base/plat/platMessages.h"
#include "base/rfb/DeadKeyUtil.h"
#include "libs/product/init.h"

namespace svr {

namespace {

struct RegisterMessages {
  RegisterMessages() { plat::registerPlatMessages(); }
} registerMessages;

// Every source, up to level 200, into the server core's channel.
const char* const agentLogSpec = "*:ipc:200";

// Whether the channel is the descriptor 0 that the agent inherited: "-dummy", or the number 0.
bool channelIsStdin(bool dummy, const char* pipeName) {
  if (dummy)
    return true;
  int fd = -1;
  char* cursor = const_cast<char*>(pipeName ? pipeName : "");
  return plat::parseInt(&fd, &cursor, 10) && *cursor == '\0' && fd == 0;
}

bool isModeWord(const char* word) {
  return strcmp(word, "service") == 0 || strcmp(word, "user") == 0 || strcmp(word, "virtual") == 0;
}

} // namespace

io::IoHolder initAgent(int argc, char** argv) {
  // A closed standard descriptor would be taken by the next file or socket opened, which later
  // writes to standard error would then corrupt.
  os::ensureStdFds();
  initAppInfo(argv[0], nullptr, nullptr);
  initTranslationDirs();
  initVersionInfo(nullptr);

  if (argc < 2 || !isModeWord(argv[1])) {
    fprintf(stderr, "%s\n",
            loc::translate("plat_this_program_not_directly", __FILE__, __LINE__, false));
    exit(1);
  }
  if (argc > 2 && strcmp(argv[2], "-paramsxml") == 0) {
    plat::String xml = plat::configToXml(plat::Configuration::global(), true, true, nullptr);
    fputs(xml.str(), stdout);
    exit(0);
  }

  plat::LogDestIpc::instance();
  initLogging(agentLogSpec, nullptr, nullptr, true);

  char** cursor = argv + 2;
  io::IoHolder channel;
  {
    os::LaunchedProcessPipe::Options options;
    bool dummy = *cursor && strcmp(*cursor, "-dummy") == 0;
    channel = os::LaunchedProcessPipe::connect(options, cursor, 0);
    // A dead-key file named "-" must not take the channel's bytes.
    rfb::DeadKeyUtil::setStdinReserved(channelIsStdin(dummy, options.pipeName.buf));
  }
  plat::Configuration::global()->parseCommandLine(cursor, plat::printHelpAndExit);
  return channel;
}

} // namespace svr
