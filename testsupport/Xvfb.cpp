#include "testsupport/Xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

// Generous: a loaded machine or a sanitizer build can be slow to start the server.
constexpr int startLimitMs = 30000;

// Only async-signal-safe calls: the test program may have threads.
[[noreturn]] void execServer(char* const* argv, int readyFd, pid_t parent) {
  // The server dies with its parent, also when the parent is killed; SIGTERM lets it remove
  // its lock file and socket.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
    _exit(127);
  int devNull = open("/dev/null", O_RDWR);
  if (devNull < 0)
    _exit(127);
  dup2(devNull, 0);
  dup2(devNull, 1);
  dup2(devNull, 2);
  // The display number is written to descriptor 3; nothing else of the test is inherited, so
  // that a peer waiting for a descriptor of the test to close is not kept waiting by the server.
  if (readyFd == 3) {
    fcntl(3, F_SETFD, 0);
  } else if (dup2(readyFd, 3) != 3) {
    _exit(127);
  }
  if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    struct rlimit lim;
    int top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? int(lim.rlim_cur)
                                                                         : 65536;
    for (int fd = 4; fd < top; ++fd)
      close(fd);
  }
  execvp(argv[0], argv);
  _exit(127);
}

// Reads the display number the server writes once it accepts connections; empty on failure.
std::string readDisplayNumber(int fd) {
  std::string text;
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(startLimitMs);
  while (text.empty() || text.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return "";
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, int(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return "";
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return "";
    text.append(buf, size_t(n));
  }
  text.pop_back();
  return text;
}

// SIGTERM, so that the server removes its lock file and socket; SIGKILL when it lingers.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR))
      return;
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    usleep(2000);
  }
}

} // namespace

Xvfb::Xvfb(const XvfbOptions& options) {
  std::vector<std::string> args = {"Xvfb",      "-displayfd", "3", "-screen", "0",
                                   std::to_string(options.width) + "x" +
                                       std::to_string(options.height) + "x" +
                                       std::to_string(options.depth),
                                   "-nolisten", "tcp",        "-noreset"};
  for (const std::string& ext : options.disabledExtensions) {
    args.push_back("-extension");
    args.push_back(ext);
  }
  if (options.noXTest)
    args.push_back("-tst");
  if (!options.fbdir.empty()) {
    args.push_back("-fbdir");
    args.push_back(options.fbdir);
  }
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("Xvfb: pipe failed");
  owner = getpid();
  serverPid = fork();
  if (serverPid == 0)
    execServer(argv.data(), fds[1], owner);
  close(fds[1]);
  if (serverPid < 0) {
    close(fds[0]);
    throw std::runtime_error("Xvfb: fork failed");
  }
  std::string number = readDisplayNumber(fds[0]);
  close(fds[0]);
  if (!number.empty()) {
    name = ":" + number;
    display = XOpenDisplay(name.c_str());
  }
  if (!display) {
    kill();
    throw std::runtime_error("Xvfb did not start (" + args[5] + ")");
  }
}

Xvfb::~Xvfb() {
  if (getpid() == owner)
    kill();
}

void Xvfb::kill() {
  if (display) {
    XCloseDisplay(display);
    display = nullptr;
  }
  if (serverPid > 0) {
    stop(serverPid);
    serverPid = -1;
  }
}

Xvfb& Xvfb::shared() {
  // Destroyed at exit; a killed program leaves no server behind either (see execServer).
  static Xvfb server;
  return server;
}

Xvfb::DisplayEnv::DisplayEnv(const Xvfb& server) {
  setenv("DISPLAY", server.displayName().c_str(), 1);
}

Xvfb::DisplayEnv::~DisplayEnv() = default;

} // namespace testsupport
