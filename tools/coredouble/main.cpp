// qivcoredouble: starts an agent under the stand-in server core and shows its messages.

#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/coredouble/CoreDouble.h"
#include "tools/coredouble/Framebuffer.h"

namespace {

const char usage[] =
    "Usage: qivcoredouble [OPTION...] [-- SETTING...]\n"
    "Starts an agent under a stand-in server core over a proven socket and prints every\n"
    "message it sends (\"<-\") next to what this tool sends (\"->\"). SETTINGs go to the agent's\n"
    "command line.\n"
    "  -agent PATH                 the agent program (default: the one built with this tool)\n"
    "  -mode WORD                  the mode word (default: user)\n"
    "  -fork                       the agent detaches (\"-fork\")\n"
    "  -level N                    \"setLogLevel\" N once connected (default: 200; -1: none)\n"
    "  -set NAME[:PRIORITY]=VALUE  \"setParams\" with one setting; the VALUE is taken whole\n"
    "                              (priority 10 by default)\n"
    "  -send 'NAME [FIELD...]'     a message for the agent, one of those below\n"
    "  -for MS                     how long to watch before closing the channel (default: 1000)\n"
    "  -frames                     \"start\", then always one \"fbUpdateRequest\" outstanding; a\n"
    "                              summary of the updates at the end\n"
    "  -png PATH                   with -frames: the framebuffer after the last \"fbUpdate\",\n"
    "                              read from the shared segment, as a PNG picture\n"
    "  -whole                      binary fields (cursor pixels) in full, in hexadecimal, not\n"
    "                              just their length\n"
    "Messages for -send, with their fields (numbers in C notation; a TEXT takes the rest):\n";

struct Settings {
  coredouble::AgentLaunch launch;
  int level = 200;
  int watchMs = 1000;
  bool frames = false;
  coredouble::BinaryForm binary = coredouble::BinaryForm::length;
  std::string pngPath;
  // In order: what is printed when it is sent, and the message.
  std::vector<std::pair<std::string, coredouble::Request>> sends;
};

bool parseArgs(int argc, char** argv, Settings& s) {
  s.launch.program = QIV_AGENT_PATH;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--") {
      s.launch.settings.assign(argv + i + 1, argv + argc);
      return true;
    } else if (arg == "-fork") {
      s.launch.options.push_back(arg);
    } else if (arg == "-agent" && hasValue) {
      s.launch.program = argv[++i];
    } else if (arg == "-mode" && hasValue) {
      s.launch.mode = argv[++i];
    } else if (arg == "-level" && hasValue) {
      s.level = atoi(argv[++i]);
    } else if (arg == "-for" && hasValue) {
      s.watchMs = atoi(argv[++i]);
    } else if (arg == "-frames") {
      s.frames = true;
    } else if (arg == "-whole") {
      s.binary = coredouble::BinaryForm::whole;
    } else if (arg == "-png" && hasValue) {
      s.pngPath = argv[++i];
    } else if (arg == "-send" && hasValue) {
      try {
        coredouble::Request request = coredouble::parseRequest(argv[++i]);
        s.sends.push_back({argv[i], request});
      } catch (const std::invalid_argument& e) {
        fprintf(stderr, "qivcoredouble: %s\n", e.what());
        return false;
      }
    } else if (arg == "-set" && hasValue) {
      coredouble::body::Setting setting;
      if (!coredouble::parseSetting(argv[++i], setting))
        return false;
      s.sends.push_back({"setParams " + setting.name + "=\"" + setting.value +
                             "\" priority=" + std::to_string(setting.priority),
                         {"setParams", coredouble::body::setParams({setting})}});
    } else {
      return false;
    }
  }
  return true;
}

// SIGTERM, SIGINT, SIGHUP and SIGQUIT (a kill, Ctrl-C in a terminal, a closed terminal, Ctrl-\)
// are blocked from the start and read from a descriptor that the run's waits watch: a signal cuts
// the watching short, the run ends as it does by itself (the agent stopped, the private folder
// removed), and only then the tool dies of that signal, so that its starter sees how it ended.
// SIGPIPE is ignored instead: once a write of the output finds its reader gone (as after
// `| head`), the run ends the same way and the tool then dies of SIGPIPE.
class StopSignals {
public:
  StopSignals() {
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
      sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  }

  // What ends the run early: the first signal that came, or SIGPIPE once the output's reader
  // went; 0 while neither did. Later signals stay unread, so that the descriptor stays readable
  // and the waits of the end give up at once on a second signal.
  int received() {
    signalfd_siginfo info;
    if (first == 0 && read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
      first = static_cast<int>(info.ssi_signo);
    return first;
  }

  // Pushes out what the run printed.
  void flushOutput() {
    if (fflush(stdout) != 0 && errno == EPIPE && received() == 0)
      first = SIGPIPE;
  }

  // Ends the process by the default action of what ended the run. The clean-up is done, so a
  // core dump (SIGQUIT) would only show it: none is written.
  [[noreturn]] void dieOfReceived() const {
    fflush(nullptr);
    rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(first, SIG_DFL);
    raise(first);  // pending until unblocked
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, first);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    _exit(128 + first);
  }

  int fd = -1;

private:
  sigset_t set;
  int first = 0;
};

// The agent may close the channel first: a message that cannot be sent then is reported, and
// the run goes on to the agent's exit code.
void sendShown(coredouble::CoreDouble& core, StopSignals& stops, const std::string& text,
               const std::string& name, const coredouble::Bytes& body) {
  try {
    core.send(name, body);
    printf("-> %s\n", text.c_str());
  } catch (const std::exception& e) {
    printf("-> %s not sent: %s\n", text.c_str(), e.what());
  }
  stops.flushOutput();
}

using Clock = std::chrono::steady_clock;

// Keeps one "fbUpdateRequest" outstanding, follows the framebuffer and counts what the updates
// carry.
class UpdateWatcher {
public:
  explicit UpdateWatcher(coredouble::CoreDouble& core) : core(core) {}

  void request() {
    if (!watching)
      return;
    core.send("fbUpdateRequest");
    requested = Clock::now();
  }

  void received(const coredouble::Message& msg) {
    if (msg.name == "setPixelBuffer") {
      fb.setPixelBuffer(msg);
    } else if (msg.name == "fbUpdate") {
      latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - requested).count());
      for (const rfb::Rect& r : coredouble::parseBoxes(msg.get("changed"))) {
        ++rects;
        bytes += static_cast<long long>(r.width()) * r.height() * (fb.format.bpp / 8);
      }
      request();
    }
  }

  void summary() const {
    printf("summary: %zu updates, %lld rectangles, %lld bytes changed\n", latenciesMs.size(), rects,
           bytes);
    if (latenciesMs.empty())
      return;
    std::vector<double> sorted = latenciesMs;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) { return sorted[static_cast<size_t>(q * (sorted.size() - 1))]; };
    // An update answers a request only once something has changed, so this is how soon a change
    // reaches the server core, never shorter than the time between two drawings on the screen.
    printf("latency from request to update: median %.2f ms, p99 %.2f ms, max %.2f ms (an update "
           "waits for the screen to change, so the drawing's own pace bounds it)\n",
           at(0.5), at(0.99), sorted.back());
  }

  coredouble::Framebuffer fb;
  // Cleared before the channel closes: no more requests.
  bool watching = true;

private:
  coredouble::CoreDouble& core;
  Clock::time_point requested;
  std::vector<double> latenciesMs;
  long long rects = 0;
  long long bytes = 0;
};

// What the run shows once the agent is connected, until a stop signal comes.
void watch(coredouble::CoreDouble& core, const Settings& s, UpdateWatcher& watcher,
           StopSignals& stops) {
  core.waitFor("initRectAndPf", 5000);
  if (stops.received())
    return;
  if (s.level >= 0)
    sendShown(core, stops, "setLogLevel level=" + std::to_string(s.level), "setLogLevel",
              coredouble::body::setLogLevel(s.level));
  for (const auto& [text, request] : s.sends)
    sendShown(core, stops, text, request.name, request.body);
  if (s.frames) {
    sendShown(core, stops, "start", "start", {});
    watcher.request();
    printf("-> fbUpdateRequest (one kept outstanding from now on)\n");
    stops.flushOutput();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.watchMs);
  while (std::chrono::steady_clock::now() < deadline && !stops.received()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!core.receive(static_cast<int>(left.count())) && core.waitClosed(0))
      break;
  }
}

int runAgent(const Settings& s, StopSignals& stops) {
  coredouble::CoreDouble core;
  core.stopFd = stops.fd;
  // Each message is printed as it comes and the watcher keeps what the summary needs, so a
  // long run does not hold every message.
  core.keepReceived = false;
  UpdateWatcher watcher(core);
  core.onMessage = [&](const coredouble::Message& msg) {
    printf("<- %s\n", msg.describe(s.binary).c_str());
    stops.flushOutput();
    if (s.frames)
      watcher.received(msg);
  };
  if (!core.start(s.launch, 10000)) {
    if (stops.received())
      return 1;
    printf("the agent did not connect\n");
    std::optional<int> code = core.waitExit(2000);
    printf("agent exited with %s\n", code ? std::to_string(*code).c_str() : "nothing yet");
    fputs(core.errors().c_str(), stdout);
    return 1;
  }
  printf("agent pid %d connected to %s; proof sent\n", static_cast<int>(core.peerPid),
         core.socketPath().c_str());
  watch(core, s, watcher, stops);
  if (s.frames) {
    watcher.watching = false;
    watcher.summary();
    if (!s.pngPath.empty() && watcher.fb.mapped()) {
      watcher.fb.writePng(s.pngPath);
      printf("framebuffer written to %s\n", s.pngPath.c_str());
    }
  }
  core.closeChannel();
  printf("-> (channel closed)\n");
  stops.flushOutput();
  core.waitClosed(5000);
  std::optional<int> code = core.waitExit(5000, core.peerPid);
  printf("agent exited with %s\n", code ? std::to_string(*code).c_str() : "nothing yet");
  for (const std::string& fault : core.faults)
    printf("framing fault: %s\n", fault.c_str());
  return code == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "-help") == 0) {
    fputs(usage, stdout);
    fputs(coredouble::requestForms().c_str(), stdout);
    return 0;
  }
  Settings s;
  if (!parseArgs(argc, argv, s)) {
    fputs(usage, stderr);
    fputs(coredouble::requestForms().c_str(), stderr);
    return 2;
  }
  // Before the private folder exists, so that no signal can end the tool and leave it.
  StopSignals stops;
  if (stops.fd < 0) {
    perror("qivcoredouble: signalfd");
    return 1;
  }
  int code = 1;
  try {
    code = runAgent(s, stops);
  } catch (const std::exception& e) {
    fprintf(stderr, "qivcoredouble: %s\n", e.what());
  }
  stops.flushOutput();
  if (stops.received())
    stops.dieOfReceived();
  return code;
}
