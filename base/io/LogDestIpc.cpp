#include "base/io/LogDestIpc.h"

#include <mutex>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/rdr/InStream.h"
#include "base/rdr/OutStreamV4.h"

namespace plat {

namespace {

void flushForAssertion() {
  LogDestIpc::instance().flushQueue();
}

} // namespace

LogDestIpc& LogDestIpc::instance() {
  static LogDestIpc dest;
  return dest;
}

LogDestIpc::LogDestIpc() : LogDest("ipc") {
  setAssertionFlushHook(flushForAssertion);
}

LogDestIpc::~LogDestIpc() {
  setAssertionFlushHook(nullptr);
  kicker.reset();
}

void LogDestIpc::write(int lineLevel, const char* logName, const char* text) {
  std::lock_guard<Mutex> hold(mutex);
  if (lineLevel > level)
    return;
  int queued = static_cast<int>(queue.size());
  if (queued > maxQueued)
    return;
  if (queued == maxQueued)
    queue.emplace_back(0, "LogDestIpc", "Too many messages, discarding further ones");
  else
    queue.emplace_back(lineLevel, logName, text);
  if (channel && ready && kicker)
    kicker->kick();
}

void LogDestIpc::attach(io::MsgIpc* newChannel) {
  std::unique_ptr<Kicker> previous;
  std::lock_guard<Mutex> hold(mutex);
  if (channel)
    channel->removeReader(this);
  channel = newChannel;
  ipc = newChannel;
  ready = false;
  previous = std::move(kicker);
  if (channel) {
    channel->registerReader("setLogLevel", this);
    kicker = std::make_unique<Kicker>(this);
  }
}

void LogDestIpc::flushQueue() {
  std::vector<LogEntry> taken;
  io::MsgIpc* target;
  {
    std::lock_guard<Mutex> hold(mutex);
    if (!ready)
      return;
    taken.swap(queue);
    target = channel;
  }
  for (const LogEntry& entry : taken)
    sendLogMsg(entry, false);
  // Always, so that output written earlier without a flush goes too.
  if (target)
    target->flush();
}

void LogDestIpc::sendLogMsg(const LogEntry& entry, bool flush) {
  io::MsgIpc* target;
  {
    std::lock_guard<Mutex> hold(mutex);
    if (entry.level > level || !channel)
      return;
    target = channel;
  }
  rdr::OutStreamV4& out = target->writeMsg("logMsg");
  out.writeU32(static_cast<uint32_t>(entry.level));
  out.writeShortString(entry.logName.str());
  out.writeString(entry.text.str(), maxText);
  out.endMsg(flush);
}

void LogDestIpc::kicked() {
  // The lines taken are lost. A connection whose write failed shuts down and reports the
  // channel's loss in the loop's next pass (one that stalls, at its flush time-out): the loop
  // itself must not end on it.
  try {
    flushQueue();
  } catch (const Exception& e) {
    io::ipcLog.info("Log lines not sent: %s", e.message);
  }
}

bool LogDestIpc::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  int newLevel = in.readS32();
  {
    std::lock_guard<Mutex> hold(mutex);
    level = newLevel;
    ready = true;
  }
  LogSrc::recomputeAllLevels();
  flushQueue();
  return true;
}

} // namespace plat
