// Bytes from the peer into a named-message channel with a few readers: the channel must never
// crash, hang or grow without bound, and what its readers see must not depend on how the bytes
// were cut up on their way: the input is read once in chunks and once all at once, and both
// runs must report the same events.
//
// Input: one byte of options (bit 0 replyBadMsg, bit 1 closeOnGarbage, bits 2-7 the chunk size
// minus one), then the peer's bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/io/MsgIpc.h"
#include "base/plat/Exception.h"
#include "testsupport/FeedIo.h"

namespace {

using Events = std::vector<std::string>;

// "a": a U32 and a short string, read whole.
struct FieldsReader : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    uint32_t n = in.readU32();
    plat::String s = in.readShortString(true);
    events->push_back(std::string(name) + " " + std::to_string(n) + " " + s.str());
    return true;
  }
  Events* events;
};

// "b": the body chunk by chunk, counted and hashed as it goes.
struct ChunkReader : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override {
    while (!in.atEnd()) {
      in.ensureBytes(true, 1);
      for (const uint8_t* p = in.getPtr(); p < in.getEnd(); ++p)
        hash = (hash ^ *p) * 1099511628211ull;
      length += in.nUnread();
      in.skip(in.nUnread());
      in.setCheckpoint();
    }
    events->push_back(std::string(name) + " " + std::to_string(length) + " " +
                      std::to_string(hash));
    rdr::OutStreamV4& out = channel->writeMsg("ack");
    out.writeU32(static_cast<uint32_t>(length));
    out.endMsg(true);
    ipcReset(channel);
    return true;
  }
  void ipcReset(io::MsgIpc*) override {
    length = 0;
    hash = 14695981039346656037ull;
  }
  Events* events;
  long length = 0;
  uint64_t hash = 14695981039346656037ull;
};

// "c" and everything without a reader of its own: the first byte only, or the whole body read
// byte by byte.
struct ByteReader : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    std::string seen = name;
    if (seen == "c") {
      seen += " " + std::to_string(in.readU8());
    } else {
      int n = 0;
      while (!in.atEnd()) {
        in.readU8();
        ++n;
      }
      seen += " " + std::to_string(n);
    }
    events->push_back(seen);
    return true;
  }
  Events* events;
};

struct Callback : io::MsgIpc::Callback {
  void closed(io::MsgIpc*) override { events->push_back("closed"); }
  bool isMsgAllowed(io::MsgIpc*, const char* name, bool) override {
    return std::string(name) != "r";
  }
  void error(io::MsgIpc*, const plat::Exception& e) override {
    events->push_back(std::string("error ") + e.message);
  }
  Events* events;
};

Events run(const uint8_t* data, size_t size, uint8_t options, size_t chunk) {
  Events events;
  Callback callback;
  FieldsReader fields;
  ChunkReader chunks;
  ByteReader bytes;
  callback.events = fields.events = chunks.events = bytes.events = &events;
  io::MsgIpc channel(&callback, "Fuzz", false, true);
  channel.replyBadMsg = options & 1;
  channel.closeOnGarbage = options & 2;
  channel.registerReader("a", &fields);
  channel.registerReader("b", &chunks);
  channel.registerReader("c", &bytes);
  channel.registerReader("r", &bytes);
  if (options & 4)
    channel.registerReader(nullptr, &bytes);
  testsupport::feedConnection(channel, data, size, chunk);
  return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  uint8_t options = data[0];
  size_t chunk = (options >> 2) + 1;
  if (run(data + 1, size - 1, options, chunk) != run(data + 1, size - 1, options, size))
    abort();
  return 0;
}
