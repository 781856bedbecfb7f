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
#include "base/plat/platMessages.h"
#include "libs/product/init.h"

namespace svr {

namespace {

struct RegisterMessages {
  RegisterMessages() { plat::registerPlatMessages(); }
} registerMessages;

// Every source, up to level 200, into the server core's channel.
const char* const agentLogSpec = "*:ipc:200";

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
    channel = os::LaunchedProcessPipe::connect(options, cursor, 0);
  }
  plat::Configuration::global()->parseCommandLine(cursor, plat::printHelpAndExit);
  return channel;
}

} // namespace svr
