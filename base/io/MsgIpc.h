// Named-message IPC: every message is a V4-framed message holding a U8-length name and a body.
// Readers register per name; messages are parsed as data arrives, in pieces if need be, each
// body handed to the reader of its name; names without a reader are answered or skipped.
#pragma once

#include <map>

#include "base/io/Ipc.h"
#include "base/plat/DString.h"
#include "base/plat/String.h"
#include "base/rdr/InStreamV4.h"
#include "base/rdr/OutStreamV4.h"

namespace io {

class MsgIpc : public IoAcceptor, public Ipc::Callback {
public:
  class Reader {
  public:
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Removes the reader from ipc when set.
    virtual ~Reader();
    // Reads the body of a message; true when the message is done. A read that blocks, or a
    // false result, has the reader called again for the same message once more data arrived:
    // after a block the body is read again from its beginning (or from the reader's own last
    // checkpoint on in).
    virtual bool readMsg(const char* name, rdr::InStream& in, MsgIpc* channel) = 0;
    // The channel was connected, closed or lost: partial state should be dropped.
    virtual void ipcReset(MsgIpc* channel);
    // The channel is being destroyed; clears ipc when it is that channel.
    virtual void ipcDestroyed(MsgIpc* channel);

    // The channel the reader's owner registered it with, if recorded.
    MsgIpc* ipc = nullptr;
  };

  class Callback {
  public:
    // The channel lost its connection.
    virtual void closed(MsgIpc* channel);
    // Whether a message may be sent (outgoing) or read now.
    virtual bool isMsgAllowed(MsgIpc* channel, const char* name, bool outgoing);
    // A read failed; the connection is dropped next.
    virtual void error(MsgIpc* channel, const plat::Exception& e);
    virtual ~Callback();
  };

  // callback may be null. logDiscards logs messages written while no connection is held.
  MsgIpc(Callback* callback, const char* name, bool syncMode, bool logDiscards);
  // Tells every reader ipcDestroyed, then shuts a held connection down without telling anyone.
  ~MsgIpc() override;
  MsgIpc(const MsgIpc&) = delete;
  MsgIpc& operator=(const MsgIpc&) = delete;

  // A null name registers the catch-all reader, which gets every message without a reader.
  void registerReader(const char* name, Reader* reader);
  // Erases every entry of reader; a message it is reading has its rest skipped.
  void removeReader(Reader* reader);
  void unregisterName(const char* name);

  // Takes the connection over; every reader is reset.
  void accept(Io* connection) override;
  // Starts a message and writes its name; the caller writes the body and ends the message
  // with endMsg. Throws when the callback does not allow the message now.
  rdr::OutStreamV4& writeMsg(const char* name);
  // "badMsg" carrying text, flushed.
  void sendBadMsg(const char* text);
  // Sends what has been written so far.
  void flush();
  // From now on the writes on the held connection wait at most ms milliseconds in all.
  void limitWriteWaits(int ms);
  // Drops the connection; readers are reset and, with tellCallback, the callback told.
  void close(bool tellCallback);
  // Ends a message being read and hands the connection over to the caller.
  Io* detach();

  // Synchronous reading for a channel in syncMode: one whole message, of the name expected
  // (null: any) or "badMsg".
  void readMessage(const char* expected);
  // Reads messages until the end of the stream.
  void readAll();
  // Reads messages until one of that name has been read.
  void readUntil(const char* name);

  // Handles the messages that have arrived, a bounded number per call; when it stops for the
  // bound, the connection is marked readable so that the loop calls again without new data.
  void dataAvailable(Ipc* ipc) override;
  void closed(Ipc* ipc) override;
  void error(Ipc* ipc, const plat::Exception& e) override;

  const char* getName() const { return ipc.getName(); }
  bool isConnected() const { return ipc.io != nullptr; }

  // Answer names without a reader with "badMsg".
  bool replyBadMsg = false;
  // Without replyBadMsg, a name that cannot be one (first byte not above '@' or not ASCII) closes
  // the channel.
  bool closeOnGarbage = true;

private:
  // Orders names with strcmp, the null name of the catch-all reader first.
  struct NameLess {
    using is_transparent = void;
    bool operator()(const plat::String& a, const plat::String& b) const {
      return less(a.get(), b.get());
    }
    bool operator()(const plat::String& a, const char* b) const { return less(a.get(), b); }
    bool operator()(const char* a, const plat::String& b) const { return less(a, b.get()); }
    static bool less(const char* a, const char* b);
  };
  using ReaderMap = std::map<plat::String, Reader*, NameLess>;

  // One read step of the current state: true when it completed, false or BlockException when it
  // needs more data.
  bool step();
  bool startMsgStep();
  bool readNameStep();
  bool dispatchStep();
  bool endMsgStep();
  // Erases an entry; the message its reader is reading is skipped.
  void eraseEntry(ReaderMap::iterator entry);
  // Tells every registered reader ipcReset once.
  void resetReaders();
  // Forgets the connection's streams after it went away.
  void becomeIdle();

  Ipc ipc;
  Callback* callback;
  rdr::InStreamV4 in;
  rdr::OutStreamV4 out;
  // The read state: startMsgStep, readNameStep, dispatchStep, endMsgStep, or null after the
  // connection went, until the next accept.
  bool (MsgIpc::*stateFn)() = &MsgIpc::startMsgStep;
  ReaderMap readers;
  ReaderMap::iterator current;
  plat::String expected;
  plat::DString name;
  bool logDiscards;
};

} // namespace io
