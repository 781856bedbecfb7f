/*
 * Plays the peer of an agent process: it starts the program, connects to it and trades framed,
 * named messages with it. An inherited channel is usable as soon as launch() returns, while a
 * socket path needs accept() first. Incoming bytes go from fill() through the deframer to
 * receive(), on which the other message waits are built, so a wait consumes the messages it passes
 * over. Waits go through wait(), which stopFd can cut short. Exit codes are collected by reap()
 * and kept in exits, and the destructor kills the children still listed.
 */
#include "tools/coredouble/CoreDouble.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/crypto/Sha.h"
#include "base/plat/BinToHex.h"

namespace coredouble {

namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + strerror(errno));
}

// Milliseconds left until deadline, at least 0.
int msLeft(Clock::time_point deadline) {
  // Clamped because poll() takes a negative timeout as no limit, so a deadline just passed would
  // otherwise wait forever.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

Clock::time_point deadlineIn(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A connected pair of TCP sockets over 127.0.0.1, both close-on-exec.
void tcpPair(int pair[2]) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0)
    throw systemError("socket");
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 lets the kernel pick a free port, and getsockname() puts the chosen one into addr for
  // the connect() below.
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  pair[1] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && pair[1] >= 0 &&
       connect(pair[1], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  // One thread can connect first and accept afterwards, since the kernel completes the connection
  // in the listener's backlog.
  pair[0] = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  // Kept because the close() calls may overwrite errno before systemError() reads it.
  int err = errno;
  close(listener);
  if (pair[0] < 0) {
    if (pair[1] >= 0)
      close(pair[1]);
    errno = err;
    throw systemError("loopback TCP connection");
  }
}

// Folds a wait status into one number: exit(3) gives 3, death by SIGKILL gives -9, and a status
// that is neither gives -1000.
int exitCodeOf(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void execChild(char* const* argv, const char* outPath, const char* errPath,
                            int channelFd, int channelTarget) {
  // A blocked signal mask and ignored signals survive exec, so without this reset the program
  // would start with those of the calling process.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP})
    signal(sig, SIG_DFL);
  // The channel first, so that the files opened next cannot take its number.
  if (channelFd >= 0) {
    // dup2() onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand. A real copy starts without it.
    if (channelFd == channelTarget)
      fcntl(channelFd, F_SETFD, 0);
    else if (dup2(channelFd, channelTarget) < 0)
      _exit(126);
  }
  int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(errPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || null < 0)
    _exit(126);
  // The channel keeps its place when it is standard input (target 0). With target -1 all three
  // standard descriptors are replaced.
  const int standard[3] = {null, out, err};
  for (int target = 0; target <= 2; ++target) {
    if (target != channelTarget && dup2(standard[target], target) < 0)
      _exit(126);
  }
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != channelTarget)
      close(fd);
  }
  execv(argv[0], argv);
  // 127 means that the program could not be executed, 126 that the setup before it failed.
  _exit(127);
}

} // namespace

CoreDouble::CoreDouble(std::optional<uid_t> listenUid) {
  // Orphaned descendants are handed to this process instead of init, so an agent that detaches
  // from the launched process can still be waited for.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  char dirTemplate[] = "/tmp/qivcore-XXXXXX";
  if (!mkdtemp(dirTemplate))
    throw systemError("mkdtemp");
  dir = dirTemplate;
  sockPath = dir + "/agent.sock";

  listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0)
    throw systemError("socket");
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, sockPath.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw systemError("bind");
  if (listenUid) {
    // The listening socket's credentials are those of the process that calls listen().
    pid_t child = fork();
    if (child == 0) {
      // The group goes first: once the uid is given up, the process may no longer change its gid.
      // The child does this because the parent must keep its own ids, and listen() acts on the
      // socket both share.
      bool ok = setresgid(*listenUid, *listenUid, *listenUid) == 0 &&
                setresuid(*listenUid, *listenUid, *listenUid) == 0 && listen(listenFd, 4) == 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || exitCodeOf(status) != 0)
      throw std::runtime_error("listening as uid " + std::to_string(*listenUid) + " failed");
  } else if (listen(listenFd, 4) != 0) {
    throw systemError("listen");
  }

  // The secret of this object: launch() can pass its SHA-256 on the command line, and accept()
  // sends the bytes themselves, which the agent can check against that hash.
  proof.resize(32);
  if (getrandom(proof.data(), proof.size(), 0) != static_cast<ssize_t>(proof.size()))
    throw systemError("getrandom");
}

CoreDouble::~CoreDouble() {
  if (channelFd >= 0)
    close(channelFd);
  if (listenFd >= 0)
    close(listenFd);
  // reap() takes a collected pid off this list, so a number the system may have given to another
  // process since is not killed here.
  for (pid_t child : children) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Starts args[0] with fd as its descriptor target, or without a channel when both are -1. The
// argument pointers and paths are prepared before the fork, as the child must not allocate memory.
// Each child truncates the same two output files, so output() and errors() show the latest one.
pid_t CoreDouble::spawn(const std::vector<std::string>& args, int fd, int target) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::string outPath = dir + "/out.txt", errPath = dir + "/err.txt";
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0)
    throw systemError("fork");
  if (child == 0)
    execChild(argv.data(), outPath.c_str(), errPath.c_str(), fd, target);
  children.push_back(child);
  return child;
}

void CoreDouble::run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid = spawn(argv, -1, -1);
}

void CoreDouble::launch(const AgentLaunch& launch) {
  std::vector<std::string> argv{launch.program, launch.mode};
  int pair[2] = {-1, -1};
  int target = -1;
  // The agent connects to this path by itself, so channelFd stays unset until accept().
  if (launch.channel == Channel::socketPath) {
    if (launch.hash) {
      uint8_t digest[32];
      crypto::Sha sha(256, false);
      sha.update(static_cast<int>(proof.size()), proof.data());
      sha.finish(digest, sizeof(digest));
      argv.push_back("-hash");
      argv.push_back(plat::binToHex(digest, sizeof(digest)).str());
    }
    argv.insert(argv.end(), launch.options.begin(), launch.options.end());
    argv.push_back(sockPath);
  } else {
    if (launch.channel == Channel::inheritedTcp)
      tcpPair(pair);
    else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw systemError("socketpair");
    if (launch.channel == Channel::standardInput) {
      argv.push_back("-dummy");
      target = 0;
    } else {
      argv.insert(argv.end(), launch.options.begin(), launch.options.end());
      argv.push_back(std::to_string(launch.inheritedFd));
      target = launch.inheritedFd;
    }
  }
  argv.insert(argv.end(), launch.settings.begin(), launch.settings.end());
  pid = spawn(argv, pair[1], target);
  if (pair[1] >= 0) {
    // With this copy left open, the agent's exit would not show as end of file on channelFd.
    close(pair[1]);
    channelFd = pair[0];
    peerPid = pid;
  }
}

bool CoreDouble::accept(int timeoutMs, bool sendProof) {
  auto deadline = deadlineIn(timeoutMs);
  for (;;) {
    // Waits in slices of at most 50 ms, so that an agent that exits with an error ends the wait
    // early instead of using up the whole timeout.
    Wake wake = wait(listenFd, std::min(msLeft(deadline), 50));
    if (wake == Wake::ready)
      break;
    if (wake == Wake::stop)
      return false;
    // A launched agent that failed will never connect; one that detached (exit 0) still may.
    if (reap(pid) && exits[pid] != 0)
      return false;
    if (msLeft(deadline) == 0)
      return false;
  }
  channelFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (channelFd < 0)
    throw systemError("accept");
  ucred cred = {};
  socklen_t len = sizeof(cred);
  // The connecting process need not be the launched one, as after a detach. Its pid is added to
  // the children so that the destructor stops it too.
  if (getsockopt(channelFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peerPid = cred.pid;
    if (std::find(children.begin(), children.end(), peerPid) == children.end())
      children.push_back(peerPid);
  }
  // The proof goes out as bare bytes, outside the message framing.
  if (sendProof)
    sendBytes(proof);
  return true;
}

bool CoreDouble::start(const AgentLaunch& agent, int timeoutMs) {
  launch(agent);
  // An inherited channel is connected already, so the timeout counts only for a socket path.
  return agent.channel != Channel::socketPath || accept(timeoutMs);
}

// The timeout applies to the connection and to the greeting separately, so the call can take up to
// twice as long.
void CoreDouble::startGreeted(const AgentLaunch& agent, int level, int timeoutMs) {
  if (!start(agent, timeoutMs) || !waitFor("initRectAndPf", timeoutMs))
    throw std::runtime_error("the agent did not greet: " + errors());
  send("setLogLevel", body::setLogLevel(level));
}

Message CoreDouble::startDesktop(int timeoutMs) {
  send("start");
  std::optional<Message> pb = waitFor("setPixelBuffer", timeoutMs);
  if (!pb)
    throw std::runtime_error("the desktop did not start: no setPixelBuffer");
  return *pb;
}

void CoreDouble::sendBytes(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an exception here instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(channelFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw systemError("send");
    done += n;
  }
}

// Sends 8 bytes with pieceSize 3 as pieces of 3, 3 and 2, with a pause after each that gives the
// peer time to read it alone. pieceSize must be at least 1, or pos would not advance.
void CoreDouble::sendSplit(const Bytes& bytes, size_t pieceSize, int pauseMs) {
  for (size_t pos = 0; pos < bytes.size(); pos += pieceSize) {
    size_t end = std::min(bytes.size(), pos + pieceSize);
    sendBytes(Bytes(bytes.begin() + pos, bytes.begin() + end));
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

void CoreDouble::send(const std::string& name, const Bytes& body, size_t maxFrame) {
  sendBytes(frameContent(messageContent(name, body), maxFrame));
}

void CoreDouble::setSendBuffer(int bytes) {
  // Unlike SO_SNDBUF, this option may exceed the system's limit, and it needs CAP_NET_ADMIN.
  if (setsockopt(channelFd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) < 0)
    throw systemError("setsockopt(SO_SNDBUFFORCE)");
}

// Ends only the sending direction: the agent reads end of file, while what it still sends can be
// received.
void CoreDouble::closeChannel() {
  if (channelFd >= 0)
    shutdown(channelFd, SHUT_WR);
}

void CoreDouble::resetChannel() {
  if (channelFd < 0)
    return;
  // Lingering for zero seconds makes close() on a TCP socket drop unsent data and send a reset
  // instead of an orderly end.
  linger abort = {1, 0};
  setsockopt(channelFd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  close(channelFd);
  channelFd = -1;
  channelEnded = true;
}

// Takes one read's worth of bytes into the deframer. False covers a timeout, a stop and the end of
// the channel alike; channelEnded tells the last from the others.
bool CoreDouble::fill(int timeoutMs) {
  if (channelFd < 0 || channelEnded || wait(channelFd, timeoutMs) != Wake::ready)
    return false;
  uint8_t buf[65536];
  ssize_t n;
  do {
    n = read(channelFd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  // A read error, such as a reset by the peer, counts as the end of the channel just like end of
  // file.
  if (n <= 0) {
    channelEnded = true;
    if (deframer.midMessage())
      faults.push_back("channel ended inside a message");
    return false;
  }
  deframer.feed(buf, n);
  // Moved out of the deframer and cleared there, so that the next fill() does not report them
  // again.
  faults.insert(faults.end(), deframer.faults.begin(), deframer.faults.end());
  deframer.faults.clear();
  return true;
}

std::optional<Message> CoreDouble::receive(int timeoutMs) {
  auto deadline = deadlineIn(timeoutMs);
  Bytes content;
  // Messages already buffered are handed out before the channel is read, so they still arrive
  // after it has ended or with a timeout of 0.
  while (!deframer.next(content)) {
    if (!fill(msLeft(deadline)))
      return std::nullopt;
  }
  Message msg = decodeMessage(content);
  // Recorded before the callback runs, so onMessage already finds the message in received.
  if (keepReceived)
    received.push_back(msg);
  if (onMessage)
    onMessage(msg);
  return msg;
}

// Messages with other names are consumed on the way and a later wait does not see them; with
// keepReceived set, receivedNamed() still finds them. The deadline spans them all: if one arrives
// after 300 of 1000 ms, 700 remain.
std::optional<Message> CoreDouble::waitFor(const std::string& name, int timeoutMs) {
  auto deadline = deadlineIn(timeoutMs);
  while (std::optional<Message> msg = receive(msLeft(deadline))) {
    if (msg->name == name)
      return msg;
  }
  return std::nullopt;
}

std::optional<Message> CoreDouble::waitForLog(const std::string& text, int timeoutMs) {
  auto deadline = deadlineIn(timeoutMs);
  while (std::optional<Message> msg = waitFor("logMsg", msLeft(deadline))) {
    // A message that failed to decode is passed over before its fields are read.
    if (msg->error.empty() && msg->get("text").find(text) != std::string::npos)
      return msg;
  }
  return std::nullopt;
}

bool CoreDouble::waitClosed(int timeoutMs) {
  auto deadline = deadlineIn(timeoutMs);
  while (!channelEnded) {
    // receive() returns nothing both on a timeout and at the end of the channel, so channelEnded
    // is looked at again to tell them apart.
    if (!receive(msLeft(deadline)) && !channelEnded)
      return false;
  }
  return true;
}

// Gives "level|source|text" for each decoded log message in received, so messages that came in
// while keepReceived was off are absent.
std::vector<std::string> CoreDouble::logLines() const {
  std::vector<std::string> lines;
  for (const Message& msg : receivedNamed("logMsg")) {
    if (msg.error.empty())
      lines.push_back(msg.get("level") + "|" + msg.get("source") + "|" + msg.get("text"));
  }
  return lines;
}

std::vector<Message> CoreDouble::receivedNamed(const std::string& name) const {
  std::vector<Message> found;
  for (const Message& msg : received) {
    if (msg.name == name)
      found.push_back(msg);
  }
  return found;
}

CoreDouble::Wake CoreDouble::wait(int fd, int timeoutMs) const {
  // poll() skips negative descriptors, so a negative fd turns this into a sleep that only stopFd
  // can end early.
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int ready;
  do {
    ready = poll(p, 2, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  // Checked first, so a stop wins when both descriptors are ready.
  if (ready > 0 && p[1].revents != 0)
    return Wake::stop;
  return ready > 0 ? Wake::ready : Wake::timeOut;
}

void CoreDouble::signal(int sig) {
  // kill() with 0 or a negative pid would reach whole process groups.
  if (pid > 0)
    kill(pid, sig);
}

// Collects the child's exit without blocking. The system reports an exit only once, so the code is
// kept in exits and later calls answer from there.
bool CoreDouble::reap(pid_t child) {
  if (exits.count(child))
    return true;
  int status = 0;
  // waitpid() with 0 or -1 would collect some other child and lose its exit code.
  if (child <= 0 || waitpid(child, &status, WNOHANG) != child)
    return false;
  exits[child] = exitCodeOf(status);
  children.erase(std::remove(children.begin(), children.end(), child), children.end());
  return true;
}

// A negative child stands for the launched process. The exit is looked for before the deadline, so
// a timeout of 0 still checks once.
std::optional<int> CoreDouble::waitExit(int timeoutMs, pid_t child) {
  if (child < 0)
    child = pid;
  auto deadline = deadlineIn(timeoutMs);
  while (!reap(child)) {
    if (msLeft(deadline) == 0 || wait(-1, 5) == Wake::stop)
      return std::nullopt;
  }
  return exits[child];
}

std::string CoreDouble::output() const {
  return readFileText(dir + "/out.txt");
}

std::string CoreDouble::errors() const {
  return readFileText(dir + "/err.txt");
}

Bytes wireMessage(const std::string& name, const Bytes& body) {
  return frameContent(messageContent(name, body), maxFramePayload);
}

Bytes repeated(const Bytes& unit, size_t count) {
  Bytes all;
  all.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i)
    all.insert(all.end(), unit.begin(), unit.end());
  return all;
}

} // namespace coredouble
