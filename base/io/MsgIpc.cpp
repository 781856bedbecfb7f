/*
 * Carries named messages over one connection with a small state machine: start a message, read its
 * name, run the reader registered for it, skip what is left, start again. stateFn holds the next
 * step; dataAvailable advances it as data arrives, readMessage for a synchronous caller. While a
 * body is being read, current marks the map entry in use, so removals by name or by reader go
 * through eraseEntry, which moves the state on. Closing, detaching or losing the connection leaves
 * stateFn null until the next accept. Outgoing messages start in writeMsg; the caller then writes
 * the body and ends the message.
 */
#include "base/io/MsgIpc.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/rdr/Exceptions.h"

namespace io {

namespace {

const char* const badMsgName = "badMsg";

// Messages handled in one pass before the loop gets its turn: a peer that writes faster than the
// messages are handled would otherwise keep the thread from its timers and other descriptors.
constexpr int maxMessagesPerPass = 64;

} // namespace

MsgIpc::Reader::~Reader() {
  if (ipc)
    ipc->removeReader(this);
}

void MsgIpc::Reader::ipcReset(MsgIpc*) {}

void MsgIpc::Reader::ipcDestroyed(MsgIpc* channel) {
  if (ipc == channel)
    ipc = nullptr;
}

void MsgIpc::Callback::closed(MsgIpc*) {}

bool MsgIpc::Callback::isMsgAllowed(MsgIpc*, const char*, bool) {
  return true;
}

void MsgIpc::Callback::error(MsgIpc*, const plat::Exception&) {}

MsgIpc::Callback::~Callback() = default;

bool MsgIpc::NameLess::less(const char* a, const char* b) {
  // Null sorts before every name and is equal to itself, which keeps the ordering strict for the
  // map's one null key.
  if (!a || !b)
    return !a && b;
  return strcmp(a, b) < 0;
}

MsgIpc::MsgIpc(Callback* callback_, const char* name_, bool syncMode, bool logDiscards_)
    : ipc(name_, this, syncMode), callback(callback_), in(nullptr), out(ipc.out),
      current(readers.end()), logDiscards(logDiscards_) {}

MsgIpc::~MsgIpc() {
  while (!readers.empty()) {
    Reader* reader = readers.begin()->second;
    // All entries of the reader go before it is told, so one registered under two names hears of
    // the end once. The outer loop starts over at begin() since ipcDestroyed may change the map.
    for (auto entry = readers.begin(); entry != readers.end();)
      entry = entry->second == reader ? readers.erase(entry) : std::next(entry);
    reader->ipcDestroyed(this);
  }
}

void MsgIpc::registerReader(const char* readerName, Reader* reader) {
  auto entry = readers.find(readerName);
  if (entry != readers.end())
    entry->second = reader;
  else
    readers.emplace(plat::String(readerName), reader);
}

void MsgIpc::eraseEntry(ReaderMap::iterator entry) {
  // Leaving current on an erased entry would have dispatchStep follow a dead iterator. With the
  // state moved to endMsgStep the unread rest of the body is skipped; dispatchStep sees the change
  // and leaves it alone.
  if (entry == current) {
    current = readers.end();
    if (stateFn == &MsgIpc::dispatchStep)
      stateFn = &MsgIpc::endMsgStep;
  }
  readers.erase(entry);
}

void MsgIpc::removeReader(Reader* reader) {
  for (auto entry = readers.begin(); entry != readers.end();) {
    auto next = std::next(entry);
    if (entry->second == reader)
      eraseEntry(entry);
    entry = next;
  }
}

void MsgIpc::unregisterName(const char* readerName) {
  auto entry = readers.find(readerName);
  if (entry != readers.end())
    eraseEntry(entry);
}

void MsgIpc::resetReaders() {
  // Works on a copy because ipcReset may add or remove entries. A pointer that is no longer
  // registered is compared but not followed.
  std::vector<Reader*> once;
  for (const auto& entry : readers) {
    if (std::find(once.begin(), once.end(), entry.second) == once.end())
      once.push_back(entry.second);
  }
  for (Reader* reader : once) {
    // An earlier reader's reset may have removed this one.
    bool registered = std::any_of(readers.begin(), readers.end(),
                                  [reader](const auto& entry) { return entry.second == reader; });
    if (registered)
      reader->ipcReset(this);
  }
}

void MsgIpc::accept(Io* connection) {
  ipc.accept(connection);
  in.setUnderlying(ipc.in);
  out.setUnderlying(ipc.out);
  stateFn = &MsgIpc::startMsgStep;
  current = readers.end();
  resetReaders();
}

rdr::OutStreamV4& MsgIpc::writeMsg(const char* msgName) {
  // Asked before anything is written, so a refusal leaves the stream as it was.
  if (callback && !callback->isMsgAllowed(this, msgName, true)) {
    ipcLog.info("%s: Message '%s' not currently allowed", getName(), msgName);
    throw plat::Exception("MsgIpc::writeMsg: Message not currently allowed");
  }
  // A writer that threw half-way left its message open; every later message would fail on it.
  // Once some of its frames have left, only dropping the connection keeps the peer from taking
  // a shortened body for a whole one.
  if (out.isInMsg()) {
    if (out.abandonMsg()) {
      ipcLog.info("%s: Unfinished message dropped", getName());
    } else {
      ipcLog.error("%s: Unfinished message cut short: closing the channel", getName());
      close(true);
    }
  }
  if (logDiscards && !ipc.io)
    ipcLog.debug("%s: Discarding message '%s'", getName(), msgName);
  out.startMsg();
  out.writeShortString(msgName);
  return out;
}

void MsgIpc::sendBadMsg(const char* text) {
  writeMsg(badMsgName).writeShortString(text);
  out.endMsg(true);
}

void MsgIpc::flush() {
  out.flush();
}

void MsgIpc::limitWriteWaits(int ms) {
  if (ipc.io)
    ipc.io->limitWriteWaits(ms);
}

void MsgIpc::becomeIdle() {
  in.setUnderlying(nullptr);
  // out keeps a stream to write to even without a connection, so writeMsg still works while idle.
  out.setUnderlying(ipc.out);
  stateFn = nullptr;
  current = readers.end();
}

void MsgIpc::close(bool tellCallback) {
  // Noted before ipc.close() clears it: a second close then resets no reader and calls no
  // callback.
  bool wasConnected = ipc.io != nullptr;
  ipc.close();
  becomeIdle();
  if (!wasConnected)
    return;
  resetReaders();
  if (tellCallback && callback)
    callback->closed(this);
}

Io* MsgIpc::detach() {
  // Skipping to the end of the message lets the next user start at a message boundary.
  if (in.inMsg()) {
    try {
      in.skipMsg();
      in.endMsg();
    } catch (rdr::BlockException&) {
      // The rest of the message has not arrived; it stays for the connection's next user.
    }
  }
  Io* connection = ipc.detach();
  becomeIdle();
  return connection;
}

bool MsgIpc::step() {
  PLAT_ASSERT(stateFn);
  return (this->*stateFn)();
}

bool MsgIpc::startMsgStep() {
  if (!in.startMsg(false))
    return false;
  stateFn = &MsgIpc::readNameStep;
  return true;
}

// A block anywhere in this step, even in the badMsg text, leaves the state unchanged and the name
// is read again from its length byte. Logging and state changes therefore come after the reads.
bool MsgIpc::readNameStep() {
  int length = in.readU8();
  in.readFixedString(length, name, false);
  // A NUL would make the name read as a shorter one ("start\0junk" as "start"): such a name is
  // shown with '?' in place of each NUL and fits no reader.
  char* nul = static_cast<char*>(memchr(name.buf, '\0', length));
  bool hasNul = nul != nullptr;
  for (; nul; nul = static_cast<char*>(memchr(nul, '\0', name.buf + length - nul)))
    *nul = '?';
  name.repairUtf8();
  const char* msgName = name.str();
  // expected is non-null only during readMessage. badMsg passes the check so that the peer's
  // complaint can be reported with its text further down.
  if (!expected.isNull() && strcmp(msgName, expected.get()) != 0 &&
      strcmp(msgName, badMsgName) != 0)
    throw plat::Exception(plat::formatted, "MsgIpc: expected message %s, got %s", expected.get(),
                          msgName);
  auto entry = readers.end();
  if (!hasNul) {
    entry = readers.find(msgName);
    if (entry == readers.end())
      entry = readers.find(static_cast<const char*>(nullptr));
  }
  if (entry != readers.end()) {
    current = entry;
    stateFn = &MsgIpc::dispatchStep;
    return true;
  }
  if (strcmp(msgName, badMsgName) == 0) {
    plat::String text = in.readShortString(true);
    ipcLog.info("%s: Peer reports bad msg: %s", getName(), text.str());
    throw plat::Exception(plat::formatted, "MsgIpc: expected message %s, peer reports bad msg: %s",
                          expected.isNull() ? "<null>" : expected.get(), text.str());
  }
  // Set before sendBadMsg and close: either can drop the connection, and assigning afterwards
  // would overwrite the null state left by becomeIdle.
  stateFn = &MsgIpc::endMsgStep;
  if (replyBadMsg) {
    sendBadMsg(msgName);
    return true;
  }
  ipcLog.info("%s: Bad msg name '%s'", getName(), msgName);
  // Keeps 0x41 to 0x7f: "Apple" (0x41) is merely skipped, "9lives" (0x39) closes, and so does an
  // empty name, whose first byte is the terminating NUL.
  unsigned char first = static_cast<unsigned char>(msgName[0]);
  if (closeOnGarbage && (first <= 0x40 || first >= 0x80))
    close(true);
  return true;
}

bool MsgIpc::dispatchStep() {
  // Asked again each time a blocked body is retried, so permission withdrawn halfway skips the
  // rest.
  if (callback && !callback->isMsgAllowed(this, name.str(), false)) {
    ipcLog.info("%s: Message '%s' not currently allowed", getName(), name.str());
    stateFn = &MsgIpc::endMsgStep;
    return true;
  }
  if (!current->second->readMsg(name.str(), in, this))
    return false;
  // The reader may have removed itself or closed the channel meanwhile.
  if (stateFn == &MsgIpc::dispatchStep) {
    current = readers.end();
    stateFn = &MsgIpc::endMsgStep;
  }
  return true;
}

bool MsgIpc::endMsgStep() {
  // A block while skipping keeps this state, and the next call goes on skipping.
  if (in.inMsg()) {
    in.skipMsg();
    in.endMsg();
  }
  stateFn = &MsgIpc::startMsgStep;
  return true;
}

void MsgIpc::dataAvailable(Ipc*) {
  for (int handled = 0; ipc.in;) {
    try {
      if (!step())
        return;
    } catch (rdr::BlockException&) {
      return;
    }
    // Commits the finished step: a body that blocks later is retried from after the name, not from
    // before it.
    in.setCheckpoint();
    if (stateFn == &MsgIpc::startMsgStep && ++handled == maxMessagesPerPass) {
      // Data already buffered in the stream does not wake the loop again: the connection asks
      // for the next pass itself.
      if (ipc.io)
        ipc.io->markReadable();
      return;
    }
  }
}

void MsgIpc::closed(Ipc*) {
  becomeIdle();
  resetReaders();
  if (callback)
    callback->closed(this);
}

void MsgIpc::error(Ipc*, const plat::Exception& e) {
  if (callback)
    callback->error(this, e);
}

void MsgIpc::readMessage(const char* expectedName) {
  if (stateFn != &MsgIpc::startMsgStep)
    throw plat::Exception("MsgIpc::readMessage: not in state startMsg");
  expected = expectedName;
  try {
    // A block just means another try here. The loop ends at a message boundary, or with stateFn
    // null when the channel was closed during a step.
    do {
      try {
        if (step())
          in.setCheckpoint();
      } catch (rdr::BlockException&) {
      }
    } while (stateFn && stateFn != &MsgIpc::startMsgStep);
  } catch (plat::Exception& e) {
    ipcLog.info("%s: %s", getName(), e.message);
    // Skips the failed message so that the next readMessage starts on a fresh one, for example
    // after an unexpected name.
    if (in.inMsg()) {
      try {
        in.skipMsg();
        in.endMsg();
      } catch (plat::Exception& skipError) {
        ipcLog.error("%s: skip error: %s", getName(), skipError.message);
      }
    }
    stateFn = ipc.in ? &MsgIpc::startMsgStep : nullptr;
    current = readers.end();
    expected = nullptr;
    throw;
  }
  expected = nullptr;
}

void MsgIpc::readAll() {
  for (;;) {
    try {
      readMessage(nullptr);
    } catch (rdr::EndOfStream&) {
      return;
    }
  }
}

void MsgIpc::readUntil(const char* wanted) {
  // name still holds the last message's name once readMessage returns. If that message closed the
  // channel, the next readMessage throws, which ends the loop.
  do
    readMessage(nullptr);
  while (strcmp(name.str(), wanted) != 0);
}

} // namespace io
