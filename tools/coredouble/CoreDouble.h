// A stand-in for the server core that launches an agent, proves the channel to it, and then
// speaks the agent channel's named messages: it records and decodes everything the agent sends
// and can send anything, malformed or split at any byte. Used by end-to-end tests and by the
// command-line front end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/coredouble/Messages.h"
#include "tools/coredouble/Wire.h"

namespace coredouble {

// How the launched agent reaches the double.
enum class Channel {
  socketPath,     // connects to the double's listening socket
  standardInput,  // "-dummy": one end of a socket pair as standard input
  inheritedFd,    // one end of a socket pair as a numbered descriptor
  inheritedTcp,   // one end of a loopback TCP connection as a numbered descriptor
};

struct AgentLaunch {
  std::string program;
  std::string mode = "user";
  Channel channel = Channel::socketPath;
  // On a socket path: "-hash" with the digest of proof, which accept() sends.
  bool hash = true;
  // Launched-child options before the pipe name ("-fork", "-lppDebug"); not with standardInput.
  std::vector<std::string> options;
  // Parameter settings after the pipe name.
  std::vector<std::string> settings;
  int inheritedFd = 5;
};

class CoreDouble {
public:
  // Makes a private directory with a listening socket. With listenUid set, the socket is put
  // into listening state by a child running as that uid, so a connecting agent sees that uid as
  // its peer. The process becomes a subreaper, so an agent that detaches stays its child.
  explicit CoreDouble(std::optional<uid_t> listenUid = std::nullopt);
  // Kills and reaps agents still running, removes the directory.
  ~CoreDouble();
  CoreDouble(const CoreDouble&) = delete;
  CoreDouble& operator=(const CoreDouble&) = delete;

  // Starts program with exactly args; stdin is /dev/null, stdout and stderr go to files.
  void run(const std::string& program, const std::vector<std::string>& args);
  // Starts the agent as launch says. On a socket path it does not wait for the connection.
  void launch(const AgentLaunch& launch);
  // On a socket path: waits up to timeoutMs for the connection, false when none came. With
  // sendProof the 32 bytes of proof follow.
  bool accept(int timeoutMs, bool sendProof = true);
  // launch, then accept with the proof.
  bool start(const AgentLaunch& launch, int timeoutMs);
  // start, then waits for the greeting and sends "setLogLevel" level; throws std::runtime_error
  // when the agent does not greet.
  void startGreeted(const AgentLaunch& launch, int level, int timeoutMs);
  // "start", then waits for the first "setPixelBuffer"; throws std::runtime_error when none comes.
  Message startDesktop(int timeoutMs);

  void sendBytes(const Bytes& bytes);
  // bytes in pieces of pieceSize with a pause of pauseMs after each piece.
  void sendSplit(const Bytes& bytes, size_t pieceSize, int pauseMs);
  // A named message in frames of at most maxFrame payload bytes.
  void send(const std::string& name, const Bytes& body = {}, size_t maxFrame = maxFramePayload);
  // Shuts the channel down (the agent then reads end of stream).
  void closeChannel();
  // Closes the channel at once with SO_LINGER 0: on TCP the agent gets a reset; on a Unix
  // socket, what the agent sent and this end has not read makes it a reset as well.
  void resetChannel();
  // Lets the channel hold bytes unread by the agent, beyond the system's usual limit (needs
  // root), so that a flood can be in place before the agent reads any of it.
  void setSendBuffer(int bytes);

  // The next message, recorded and decoded; none when timeoutMs passes or the channel closes.
  std::optional<Message> receive(int timeoutMs);
  // Receives until a message of that name arrives.
  std::optional<Message> waitFor(const std::string& name, int timeoutMs);
  // Receives until a "logMsg" whose text contains text arrives.
  std::optional<Message> waitForLog(const std::string& text, int timeoutMs);
  // Receives until the agent closes the channel; false when timeoutMs passed first.
  bool waitClosed(int timeoutMs);
  // One read of at most 64 KB from the channel, for a server core that reads slowly; the bytes
  // are decoded as receive goes on. False on time-out or end of stream.
  bool readSome(int timeoutMs) { return fill(timeoutMs); }
  // The "logMsg" lines received so far, as "level|source|text".
  std::vector<std::string> logLines() const;
  // The received messages of that name.
  std::vector<Message> receivedNamed(const std::string& name) const;

  void signal(int sig);
  // The exit code of pid (the launched process by default): 0 to 255, or minus the signal
  // number; none when it is still running after timeoutMs.
  std::optional<int> waitExit(int timeoutMs, pid_t pid = -1);

  std::string output() const;
  std::string errors() const;

  const std::string& socketPath() const { return sockPath; }

  Bytes proof;
  // The launched process, and the process at the other end of the channel (they differ when
  // the agent detached).
  pid_t pid = -1;
  pid_t peerPid = -1;
  // Every message received, unless keepReceived is cleared: then received, receivedNamed and
  // logLines stay empty and a long run holds only what onMessage keeps.
  std::vector<Message> received;
  bool keepReceived = true;
  // Frames that broke the framing rules, and the end of the channel in the middle of a message.
  std::vector<std::string> faults;
  // Told of every message received, for the command-line front end.
  std::function<void(const Message&)> onMessage;
  // Watched by every wait besides what it waits for: once this descriptor is readable, waits
  // give up as on a time-out (the command-line front end's stop signals).
  int stopFd = -1;

private:
  pid_t spawn(const std::vector<std::string>& argv, int channelFd, int channelTarget);
  // Waits for bytes from the agent; false on time-out or end of stream.
  bool fill(int timeoutMs);
  // Reaps pid when it has ended.
  bool reap(pid_t pid);
  enum class Wake { ready, timeOut, stop };
  // Waits up to timeoutMs for fd to be readable (with fd -1, only for the time), unless stopFd
  // is readable first.
  Wake wait(int fd, int timeoutMs) const;

  std::string dir;
  std::string sockPath;
  int listenFd = -1;
  int channelFd = -1;
  bool channelEnded = false;
  Deframer deframer;
  // Children not reaped yet, and the exit codes of those reaped.
  std::vector<pid_t> children;
  std::map<pid_t, int> exits;
};

// The wire form of one named message in frames of the largest size.
Bytes wireMessage(const std::string& name, const Bytes& body = {});
// count copies of unit in a row, for sending as one flood.
Bytes repeated(const Bytes& unit, size_t count);

} // namespace coredouble
