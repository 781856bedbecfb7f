// The agent's log destination "ipc": every line is queued and sent as a "logMsg" message to the
// peer of the agent's channel, once the peer has asked for lines with "setLogLevel".
#pragma once

#include <memory>
#include <vector>

#include "base/io/Kicker.h"
#include "base/io/MsgIpc.h"
#include "base/plat/LogDest.h"
#include "base/plat/unix/Threading.h"

namespace plat {

class LogDestIpc : public LogDest, public Kickee, public io::MsgIpc::Reader {
public:
  // Lines queued at most; then one marker line, and further lines are dropped until the queue
  // is sent.
  static constexpr int maxQueued = 1000;
  // The longest text of a "logMsg"; longer ones are cut.
  static constexpr int maxText = 1024;

  // The process's destination, made on first use; it also becomes what a failed assertion
  // flushes before the process aborts.
  static LogDestIpc& instance();

  LogDestIpc();
  ~LogDestIpc() override;

  // Any thread: queues the line and, once sending has begun, wakes the loop thread to send.
  void write(int level, const char* logName, const char* text) override;
  // On the loop thread: makes channel (null: none) the one lines go to; lines wait for the
  // peer's "setLogLevel" on it. Detach before the channel is destroyed.
  void attach(io::MsgIpc* channel);
  // Sends the whole queue on the calling thread, once "setLogLevel" has arrived.
  void flushQueue();
  // One "logMsg", unless the entry's level is above the destination's level.
  void sendLogMsg(const LogEntry& entry, bool flush);

  // Sends the queue on the loop thread; a failure to send does not reach the loop.
  void kicked() override;
  // "setLogLevel": the destination's level, and sending begins.
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;

  Mutex mutex;
  std::vector<LogEntry> queue;
  io::MsgIpc* channel = nullptr;
  bool ready = false;
  std::unique_ptr<Kicker> kicker;
};

} // namespace plat
