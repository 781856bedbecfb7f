/*
 * Checks the message channel over real sockets, comparing the bytes on the wire as well as what
 * readers and callbacks see. In the fixture, the channel holds one end of a socket pair and the
 * test plays the peer on the other with raw bytes; pump runs the event loop until it is idle, so
 * results are checked only after send and pump. Most cases look at two records: the messages a
 * reader collected and the closed and error events of the callback. The last tests fork a child
 * that echoes messages back, so that two channels talk to each other across processes.
 */
#include "base/io/MsgIpc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/FdIo.h"
#include "base/io/FdSelectManager.h"
#include "base/os/unix/UnixIo.h"
#include "base/plat/Exception.h"
#include "base/rdr/Exceptions.h"
#include "testsupport/EventLoop.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/SocketPair.h"
#include "testsupport/TempDir.h"
#include "testsupport/V4Frames.h"

namespace {

using testsupport::runLoopIdle;
using testsupport::runLoopUntil;
using Msg = std::pair<std::string, std::string>;  // name, body
using Msgs = std::vector<Msg>;

// The wire form of one message, cut into frames of at most frameSize payload bytes.
std::string wire(const std::string& name, const std::string& body, size_t frameSize = 32766) {
  return testsupport::framedMessage(name, body, frameSize);
}

// Parses whole messages off the front of bytes, checking the framing.
Msgs parseWire(std::string& bytes) {
  testsupport::Deframer deframer;
  deframer.feed(bytes);
  Msgs found;
  std::string name, body;
  while (deframer.nextNamed(name, body))
    found.emplace_back(name, body);
  EXPECT_TRUE(deframer.faults.empty()) << deframer.faults.front();
  // complete advances only past frames marked last, so an unfinished message stays in bytes for
  // the caller to examine.
  size_t complete = 0, at = 0;
  for (uint16_t h : testsupport::frameHeaders(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              bytes.size())) {
    // A header is two bytes: the low 15 bits give the payload length and the top bit marks the
    // last frame. 0x8009 is thus a last frame of 9 bytes, 11 with its header.
    at += 2 + (h & 0x7fff);
    if (h & 0x8000)
      complete = at;
  }
  bytes.erase(0, complete);
  return found;
}

// Reads the whole body with plain reads, so that a body still on its way has it called again.
struct WholeReader : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    ++calls;
    // Local on purpose: when a read blocks, the partial body is lost with the exception, and the
    // retry collects it again from the first byte. got therefore receives whole bodies only.
    std::string body;
    while (!in.atEnd())
      body += static_cast<char>(in.readU8());
    got.emplace_back(name, body);
    return true;
  }
  void ipcReset(io::MsgIpc*) override { ++resets; }
  int calls = 0;
  int resets = 0;
  Msgs got;
};

// Takes the body chunk by chunk, committing each, so that bodies of any length get through;
// onMessage is called with each whole message.
struct ChunkReader : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override {
    ++calls;
    while (!in.atEnd()) {
      // Makes sure at least one byte is buffered, so that the span taken below is not empty. If
      // this blocks, the chunks committed so far stay in body.
      in.ensureBytes(true, 1);
      body.append(reinterpret_cast<const char*>(in.getPtr()), in.nUnread());
      in.skip(in.nUnread());
      // Bytes before the checkpoint are not delivered again, so they must already be in body,
      // which outlives the call.
      in.setCheckpoint();
    }
    got.emplace_back(name, std::move(body));
    // A moved-from string has no specified value; the next message needs an empty one.
    body.clear();
    if (onMessage)
      onMessage(channel, got.back());
    return true;
  }
  // A half-collected body would otherwise be put in front of the first message on the next
  // connection.
  void ipcReset(io::MsgIpc*) override { body.clear(); }
  int calls = 0;
  std::string body;
  Msgs got;
  std::function<void(io::MsgIpc*, const Msg&)> onMessage;
};

// Records events in order and refuses one name, in both directions because the outgoing flag is
// ignored. The default "-" matches no name used in these tests.
struct ChannelEvents : io::MsgIpc::Callback {
  void closed(io::MsgIpc*) override { log.push_back("closed"); }
  bool isMsgAllowed(io::MsgIpc*, const char* name, bool) override { return refused != name; }
  void error(io::MsgIpc*, const plat::Exception& e) override {
    log.push_back(std::string("error ") + e.message);
  }
  std::string refused = "-";
  std::vector<std::string> log;
};

void writeMessage(io::MsgIpc& channel, const std::string& name, const std::string& body) {
  rdr::OutStreamV4& out = channel.writeMsg(name.c_str());
  out.writeBytes(body.data(), static_cast<int>(body.size()));
  out.endMsg(true);
}

// A channel on one end of a socket pair, with the other end read and written raw.
class MsgIpcTest : public ::testing::Test {
protected:
  MsgIpcTest() {
    sockets.setNonBlocking(1);
    channel.registerReader("hello", &reader);
    channel.registerReader("other", &reader);
    channel.accept(new io::FdIo(sockets.fd[0]));
    // The connection now belongs to the channel; -1 marks this end of the pair as handed over.
    sockets.fd[0] = -1;
  }

  void send(const std::string& bytes) { sockets.send(1, bytes.data(), bytes.size()); }
  std::string peerBytes() { return sockets.receiveAvailable(1); }
  void pump() { runLoopIdle(manager); }
  // Gives the channel a new connection after it lost the last one.
  void reconnect() {
    testsupport::SocketPair fresh;
    fresh.setNonBlocking(1);
    // The old descriptors move into fresh and go away with it when the function returns.
    std::swap(sockets.fd, fresh.fd);
    channel.accept(new io::FdIo(sockets.fd[0]));
    sockets.fd[0] = -1;
  }

  io::FdSelectManager manager{true};
  testsupport::SocketPair sockets;
  ChannelEvents events;
  WholeReader reader;
  // Declared last so that it is destroyed first: its destructor calls ipcDestroyed on the
  // registered readers, and reader, events and manager must still exist then.
  io::MsgIpc channel{&events, "Chan", false, true};
};

TEST_F(MsgIpcTest, OutgoingMessagesAreByteExact) {
  rdr::OutStreamV4& out = channel.writeMsg("init");
  out.writeU32(42);
  out.endMsg(true);
  channel.writeMsg("e").endMsg(true);
  channel.writeMsg(std::string(300, 'n').c_str()).endMsg(true);  // names are cut to 255 bytes
  // The first frame counts 9 bytes: one for the name length, four for "init", four for the number
  // 42 (0x2a). The last counts 0x100 = 256, the length byte plus 255 name bytes. The literal is
  // split before "e" because the hex escape would otherwise take the letter as another digit.
  EXPECT_EQ(peerBytes(), std::string("\x80\x09\x04init\0\0\0\x2a", 11) + "\x80\x02\x01" "e" +
                             std::string("\x81\x00\xff", 3) + std::string(255, 'n'));
}

TEST_F(MsgIpcTest, IncomingMessagesReachTheirReadersInOrder) {
  // The last message has 1 + 5 + 70000 = 70006 payload bytes, so at 1000 per frame it arrives in
  // 71 frames.
  send(wire("hello", "one") + wire("other", "") + wire("hello", std::string(70000, 'b'), 1000));
  manager.processEvents(0);  // all of them in one pass
  EXPECT_EQ(reader.got, (Msgs{{"hello", "one"}, {"other", ""}}));
  // The long body does not fit the input buffer when read whole: the channel gives up.
  pump();
  EXPECT_EQ(events.log, (std::vector<std::string>{"error InStream overrun: buffer size exceeded",
                                                  "closed"}));
}

// A peer that writes faster than messages are handled does not keep the loop to itself: a pass
// takes part of a burst, and the next passes follow without new data.
TEST_F(MsgIpcTest, ABurstIsTakenInSeveralPassesWithoutNewData) {
  Msgs sent;
  std::string burst;
  for (int i = 0; i < 300; ++i) {
    sent.emplace_back(i % 2 ? "other" : "hello", std::to_string(i));
    burst += wire(sent.back().first, sent.back().second);
  }
  send(burst);
  // One pass handles at most 64 messages, so 300 need at least five: four full ones make 256 and
  // leave 44.
  manager.processEvents(0);
  EXPECT_GT(reader.got.size(), 0u);
  EXPECT_LT(reader.got.size(), sent.size());
  EXPECT_TRUE(runLoopUntil(manager, [&] { return reader.got.size() == sent.size(); }));
  EXPECT_EQ(reader.got, sent);
}

TEST_F(MsgIpcTest, BodySplitAtEveryByte) {
  std::string bytes = wire("hello", "split body") + wire("other", "x");
  // The two messages take 18 and 9 bytes, giving 26 places to cut: inside a header, a name or a
  // body, and between the messages. The same connection serves all the rounds, so a byte lost in
  // one would upset the next.
  for (size_t at = 1; at < bytes.size(); ++at) {
    reader.got.clear();
    send(bytes.substr(0, at));
    pump();
    send(bytes.substr(at));
    pump();
    ASSERT_EQ(reader.got, (Msgs{{"hello", "split body"}, {"other", "x"}})) << at;
  }
  EXPECT_TRUE(events.log.empty());
}

TEST_F(MsgIpcTest, BodyInThreePiecesIsReadFromItsBeginningEachTime) {
  std::string bytes = wire("hello", "abcdefgh");
  std::vector<std::string> starts;
  // A local struct cannot use the variables of the function around it, hence the pointer to
  // starts.
  struct FirstByte : io::MsgIpc::Reader {
    bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
      starts->push_back(std::string(1, static_cast<char>(in.readU8())));
      // One byte read plus seven skipped make the whole body of eight, so this blocks until the
      // last piece is there.
      in.skip(7);
      return true;
    }
    std::vector<std::string>* starts;
  } firstByte;
  firstByte.starts = &starts;
  firstByte.ipc = &channel;  // removes itself before the channel goes
  channel.registerReader("hello", &firstByte);
  // Header, name length and name take 8 bytes, so this piece ends after "a" and the next one after
  // "abcd". Both calls read "a" and then block in skip; the third completes.
  send(bytes.substr(0, 9));
  pump();
  send(bytes.substr(9, 3));
  pump();
  send(bytes.substr(12));
  pump();
  EXPECT_EQ(starts, (std::vector<std::string>{"a", "a", "a"}));
}

TEST_F(MsgIpcTest, UnreadRestOfABodyIsSkipped) {
  struct OneByte : io::MsgIpc::Reader {
    bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
      got += static_cast<char>(in.readU8());
      return true;
    }
    std::string got;
  } oneByte;
  oneByte.ipc = &channel;  // removes itself before the channel goes
  channel.registerReader("first", &oneByte);
  // The payload of 1 + 5 + 50003 bytes fills eight frames of up to 7000, so the skipping has to
  // cross frame borders before it reaches "hello".
  send(wire("first", "abc" + std::string(50000, 'z'), 7000) + wire("hello", "next"));
  pump();
  EXPECT_EQ(oneByte.got, "a");
  EXPECT_EQ(reader.got, (Msgs{{"hello", "next"}}));
}

TEST_F(MsgIpcTest, ResumableReaderTakesBodiesOfAnyLength) {
  ChunkReader chunks;
  chunks.ipc = &channel;  // removes itself before the channel goes
  channel.registerReader("big", &chunks);
  std::string body;
  // Counting numbers make a chunk that is lost, doubled or out of place show up in the comparison,
  // which a body of equal bytes would not.
  for (int i = 0; body.size() < 300000; ++i)
    body += std::to_string(i) + ",";
  std::string bytes = wire("big", body);
  for (size_t at = 0; at < bytes.size(); at += 40000) {
    send(bytes.substr(at, 40000));
    pump();
  }
  ASSERT_EQ(chunks.got.size(), 1u);
  EXPECT_EQ(chunks.got[0].second, body);
  // More than two calls show that the reader was resumed in the middle of the body instead of
  // getting it in one go.
  EXPECT_GT(chunks.calls, 2);
}

TEST_F(MsgIpcTest, NameWithoutReaderIsAnsweredWithBadMsg) {
  channel.replyBadMsg = true;
  // The second name is six bytes long with a NUL at its end. It must not reach the reader of
  // "hello", and is answered as "hello?", with the length byte still 6.
  send(wire("nobody", "body") + wire(std::string("hello\0", 6), "") + wire("hello", "still open"));
  pump();
  EXPECT_EQ(peerBytes(), wire("badMsg", "\x06nobody") + wire("badMsg", "\x06hello?"));
  EXPECT_EQ(reader.got, (Msgs{{"hello", "still open"}}));
  EXPECT_TRUE(events.log.empty());
}

TEST_F(MsgIpcTest, NameWithoutReaderIsSkippedOrTakenForGarbage) {
  // closes follows from the first byte after each NUL has become '?': "hello\0junk" starts with
  // 'h' and is only skipped, while "\0hello" turns into "?hello", and '?' (0x3f) lies below the
  // accepted range.
  struct Case {
    std::string name;
    bool closes;
  } cases[] = {
      {"zebra", false}, {"Apple", false}, {"9lives", true}, {"@at", true},
      {"\x01", true},   {"\x80x", true},  {"", true},
      // A NUL inside a name never lets it pass for the shorter name before it.
      {std::string("hello\0junk", 10), false}, {std::string("\0hello", 6), true},
  };
  for (const Case& c : cases) {
    testsupport::LogRouting routing("Ipc:testlog:30");
    events.log.clear();
    send(wire(c.name, "b") + wire("hello", "after"));
    reader.got.clear();
    pump();
    if (c.closes) {
      EXPECT_EQ(events.log, std::vector<std::string>{"closed"}) << c.name;
      EXPECT_TRUE(reader.got.empty());
      EXPECT_FALSE(channel.isConnected());
      char ch;
      // A read of 0 is the end of the stream, so the peer really sees the connection closed; on an
      // open, non-blocking socket without data read would return -1.
      EXPECT_EQ(read(sockets.fd[1], &ch, 1), 0);
      reconnect();
    } else {
      EXPECT_TRUE(events.log.empty()) << c.name;
      EXPECT_EQ(reader.got, (Msgs{{"hello", "after"}}));
    }
    std::vector<std::string> logged = testsupport::testLog().linesOf("Ipc");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("30|Chan: Bad msg name '", 0), 0u) << logged[0];
  }
}

TEST_F(MsgIpcTest, CatchAllReaderTakesUnknownNamesAndBadMsg) {
  WholeReader catchAll;
  catchAll.ipc = &channel;  // removes itself before the channel goes
  channel.registerReader(nullptr, &catchAll);
  send(wire("what", "1") + wire("badMsg", "\x03" "abc") + wire(std::string("what\0", 5), "") +
       wire("hello", "2"));
  pump();
  // The badMsg body arrives raw, with its length byte 3 in front. The name ending in a NUL is
  // missing because such a name is not even offered to the catch-all reader.
  EXPECT_EQ(catchAll.got, (Msgs{{"what", "1"}, {"badMsg", "\x03" "abc"}}));
  EXPECT_EQ(reader.got, (Msgs{{"hello", "2"}}));
}

TEST_F(MsgIpcTest, BadMsgFromThePeerDropsTheConnection) {
  testsupport::LogRouting routing("Ipc:testlog:100");
  send(wire("badMsg", "\x04init"));
  pump();
  // No reader takes badMsg here, so reading the name throws. The callback hears of the error first
  // and of the loss afterwards.
  EXPECT_EQ(events.log,
            (std::vector<std::string>{
                "error MsgIpc: expected message <null>, peer reports bad msg: init", "closed"}));
  EXPECT_EQ(testsupport::testLog().linesOf("Ipc"),
            (std::vector<std::string>{
                "30|Chan: Peer reports bad msg: init",
                "100|Chan: MsgIpc: expected message <null>, peer reports bad msg: init"}));
  EXPECT_EQ(reader.resets, 2);  // on accept and on the loss
}

TEST_F(MsgIpcTest, MessagesTheCallbackRefuses) {
  testsupport::LogRouting routing("Ipc:testlog:30");
  events.refused = "hello";
  // Refusal works differently in each direction: an incoming message is skipped and the channel
  // stays open, an outgoing one makes writeMsg throw. Each logs the same line once.
  send(wire("hello", "no") + wire("other", "yes"));
  pump();
  EXPECT_EQ(reader.got, (Msgs{{"other", "yes"}}));
  try {
    channel.writeMsg("hello");
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "MsgIpc::writeMsg: Message not currently allowed");
  }
  EXPECT_EQ(testsupport::testLog().linesOf("Ipc"),
            (std::vector<std::string>{"30|Chan: Message 'hello' not currently allowed",
                                      "30|Chan: Message 'hello' not currently allowed"}));
  // The refusal comes before the name is written, so not even a frame header has left.
  EXPECT_EQ(peerBytes(), "");
}

TEST_F(MsgIpcTest, RemovingTheReaderOfAPendingBodySkipsIt) {
  std::string bytes = wire("hello", "abcdef") + wire("other", "next");
  // Ten bytes are the 8 of header and name plus "ab": the reader has been called once and is
  // waiting for the rest.
  send(bytes.substr(0, 10));
  pump();
  EXPECT_EQ(reader.calls, 1);
  WholeReader other;
  // Takes away both names of the reader, "hello" with its pending body and "other", which is why
  // "other" is registered anew below.
  channel.removeReader(&reader);
  other.ipc = &channel;  // removes itself before the channel goes
  channel.registerReader("other", &other);
  send(bytes.substr(10));
  pump();
  EXPECT_TRUE(reader.got.empty());
  EXPECT_EQ(other.got, (Msgs{{"other", "next"}}));
}

TEST_F(MsgIpcTest, ReaderDestroyedFirstRemovesItself) {
  auto gone = std::make_unique<WholeReader>();
  gone->ipc = &channel;
  channel.registerReader("gone", gone.get());
  // The Reader destructor removes the entry because ipc was set; the name then counts as unknown
  // and is answered with badMsg.
  gone.reset();
  channel.replyBadMsg = true;
  send(wire("gone", ""));
  pump();
  EXPECT_EQ(peerBytes(), wire("badMsg", "\x04gone"));
}

TEST_F(MsgIpcTest, ChannelDestroyedFirstTellsItsReaders) {
  struct Watcher : WholeReader {
    void ipcDestroyed(io::MsgIpc* channel) override {
      ++destroyed;
      WholeReader::ipcDestroyed(channel);
    }
    int destroyed = 0;
  } watcher;
  {
    auto other = std::make_unique<io::MsgIpc>(nullptr, "Other", false, false);
    watcher.ipc = other.get();
    other->registerReader("a", &watcher);
    other->registerReader("b", &watcher);
  }
  // Two names but one reader: it is told once.
  EXPECT_EQ(watcher.destroyed, 1);
  EXPECT_EQ(watcher.ipc, nullptr);
}

TEST_F(MsgIpcTest, IdleChannelDiscardsMessages) {
  testsupport::LogRouting routing("Ipc:testlog:100");
  channel.close(false);
  EXPECT_TRUE(events.log.empty());
  // One reset from the accept in the fixture, one from this close.
  EXPECT_EQ(reader.resets, 2);
  writeMessage(channel, "lost", "body");
  EXPECT_EQ(testsupport::testLog().linesOf("Ipc"),
            std::vector<std::string>{"100|Chan: Discarding message 'lost'"});
}

// A writer that threw half-way through its message: before any of its frames left, the message
// is dropped and the channel goes on; once some have left, no later message may make the peer
// take the rest for a whole one, so the channel is closed.
TEST_F(MsgIpcTest, MessageLeftUnfinishedByItsWriter) {
  testsupport::LogRouting routing("Ipc:testlog:30");
  // Only 1 + 6 + 2 = 9 bytes are written and no frame is complete, so the next writeMsg can still
  // drop the message.
  channel.writeMsg("broken").writeU16(7);
  writeMessage(channel, "fine", "1");
  EXPECT_TRUE(events.log.empty());
  rdr::OutStreamV4& out = channel.writeMsg("long");
  // With its name the message has 1 + 4 + 40000 = 40005 bytes. The first 32766 fill a frame that
  // can no longer be taken back; 7239 remain in the open one.
  std::string big(40000, 'l');
  out.writeBytes(big.data(), static_cast<int>(big.size()));  // closes a first frame
  // writeMsg closes the channel but still returns a stream, so this write goes through without an
  // exception and its message is discarded.
  writeMessage(channel, "fine", "2");
  EXPECT_EQ(events.log, std::vector<std::string>{"closed"});
  EXPECT_FALSE(channel.isConnected());
  pump();
  std::string bytes = peerBytes();
  EXPECT_EQ(parseWire(bytes), (Msgs{{"fine", "1"}}));
  EXPECT_EQ(bytes.size(), 2u + 32766u) << "the first frame of \"long\", not marked last";
  EXPECT_EQ(bytes[0] & 0x80, 0);
  EXPECT_EQ(testsupport::testLog().linesOf("Ipc"),
            (std::vector<std::string>{"30|Chan: Unfinished message dropped",
                                      "0|Chan: Unfinished message cut short: closing the channel"}));
}

TEST_F(MsgIpcTest, PeerClosingMidMessage) {
  // Eight bytes are exactly header and name, so the connection ends while the reader waits for the
  // first byte of the body.
  send(wire("hello", "cut off").substr(0, 8));
  sockets.closeEnd(1);
  pump();
  EXPECT_EQ(events.log, (std::vector<std::string>{"error End of IO stream", "closed"}));
  EXPECT_TRUE(reader.got.empty());
  EXPECT_EQ(reader.resets, 2);
}

TEST_F(MsgIpcTest, MalformedInputDropsTheConnection) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("\x80\x00", 2), "error End of message"},              // empty message
      {std::string("\x80\x03\x05", 3) + "ab", "error End of message"},  // name runs past the end
  };
  for (const Case& c : cases) {
    events.log.clear();
    send(c.bytes);
    pump();
    EXPECT_EQ(events.log, (std::vector<std::string>{c.error, "closed"})) << c.error;
    reconnect();
  }
}

TEST_F(MsgIpcTest, PeerThatStopsReadingIsDropped) {
  testsupport::ParamOverride timeout("LazyFlushTimeout", "0");
  sockets.setSendBuffer(0, 4096);
  // A hundred bodies make a million bytes for a peer that reads nothing, far more than the small
  // send buffer set above takes, so output has to pile up.
  std::string body(10000, 'f');
  for (int i = 0; i < 100; ++i)
    writeMessage(channel, "fbUpdate", body);
  pump();
  EXPECT_EQ(events.log, (std::vector<std::string>{"error Timed out", "closed"}));
}

TEST_F(MsgIpcTest, SynchronousReading) {
  io::MsgIpc sync(&events, "Sync", true, false);
  testsupport::SocketPair pair;
  sync.registerReader("a", &reader);
  sync.registerReader("b", &reader);
  sync.accept(new io::FdIo(pair.fd[0]));
  pair.fd[0] = -1;
  std::string bytes = wire("a", "1") + wire("b", "2") + wire("a", "3") + wire("a", "4") +
                      wire("a", "5") + wire("b", "6");
  pair.send(1, bytes.data(), bytes.size());
  sync.readMessage("a");
  EXPECT_EQ(reader.got, (Msgs{{"a", "1"}}));
  try {
    // "b" with body "2" arrives instead. The call throws but skips that message, so the channel
    // stays at a message boundary and the next read finds "a" with "3".
    sync.readMessage("a");
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "MsgIpc: expected message a, got b");
  }
  sync.readUntil("a");
  EXPECT_EQ(reader.got.back(), (Msg{"a", "3"}));
  pair.closeEnd(1);
  // Data sent before the peer closed can still be read: the remaining three messages are
  // delivered, then the end of the stream ends readAll without an exception.
  sync.readAll();
  EXPECT_EQ(reader.got.back(), (Msg{"b", "6"}));
}

// Serves one connection in this process: every message goes back with the same name and body.
int serveEcho(io::Io* connection) {
  io::FdSelectManager manager(true);
  ChunkReader echo;
  // Declared after echo and manager, so it goes first and can still call its reader while shutting
  // down.
  io::MsgIpc channel(nullptr, "Echo", false, false);
  echo.onMessage = [](io::MsgIpc* ch, const Msg& m) { writeMessage(*ch, m.first, m.second); };
  channel.registerReader(nullptr, &echo);
  channel.accept(connection);
  while (channel.isConnected())
    manager.processEvents(-1);
  // Becomes the child's exit code, which the parent compares with the number of cases; eight fits
  // easily in an exit status.
  return static_cast<int>(echo.got.size());
}

Msgs echoCases() {
  Msgs cases;
  // The sizes run from an empty body to ones that need several frames: "m70000" has 70007 payload
  // bytes with its name, which takes three frames of up to 32766.
  for (int size : {0, 1, 13, 255, 32763, 32764, 70000, 200000}) {
    std::string body(size, '\0');
    for (int i = 0; i < size; ++i)
      body[i] = static_cast<char>(i * 7 + size);
    cases.emplace_back("m" + std::to_string(size), body);
  }
  return cases;
}

// Sends every case to the echo peer and collects what comes back.
Msgs roundTrip(io::Io* connection, const Msgs& cases) {
  io::FdSelectManager manager(true);
  ChunkReader replies;
  io::MsgIpc channel(nullptr, "Client", false, false);
  channel.registerReader(nullptr, &replies);
  channel.accept(connection);
  for (const Msg& m : cases)
    writeMessage(channel, m.first, m.second);
  // The result is not checked here: if a reply is missing, the list returned is shorter and the
  // caller's comparison fails.
  runLoopUntil(manager, [&] { return replies.got.size() == cases.size(); });
  // Also ends the child, whose loop runs until its connection is gone.
  channel.close(false);
  return replies.got;
}

TEST(MsgIpcBetweenProcesses, EchoOverASocketPair) {
  testsupport::SocketPair pair;
  pid_t child = testsupport::startChild([&] {
    // Each process keeps one end. If the child held a copy of the parent's end, the parent's close
    // would not end the stream and the child would wait forever.
    pair.closeEnd(0);
    int fd = pair.fd[1];
    pair.fd[1] = -1;
    return serveEcho(os::wrapInheritedFd(fd));
  });
  pair.closeEnd(1);
  int fd = pair.fd[0];
  pair.fd[0] = -1;
  Msgs cases = echoCases();
  EXPECT_EQ(roundTrip(os::wrapInheritedFd(fd), cases), cases);
  EXPECT_EQ(testsupport::waitChild(child).code, static_cast<int>(cases.size()));
}

TEST(MsgIpcBetweenProcesses, EchoOverAUnixSocketPath) {
  testsupport::TempDir dir;
  std::string path = dir / "channel";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; addr was zeroed, so the path stays
  // terminated.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening starts before the fork, so the child can connect at once without waiting for the
  // parent to reach accept4.
  ASSERT_EQ(listen(listener, 1), 0);
  pid_t child = testsupport::startChild([&] {
    close(listener);
    return serveEcho(new os::UnixIo(path.c_str(), -1, false));
  });
  int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // Only one connection is expected; the accepted descriptor works without the listener.
  close(listener);
  auto* connection = new os::UnixIo(nullptr, server, false);
  EXPECT_EQ(connection->getPeerEuid(), getuid());
  Msgs cases = echoCases();
  EXPECT_EQ(roundTrip(connection, cases), cases);
  EXPECT_EQ(testsupport::waitChild(child).code, static_cast<int>(cases.size()));
}

} // namespace
