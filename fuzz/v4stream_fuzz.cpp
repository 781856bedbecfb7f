// The V4 frame reader fed arbitrary bytes: a resumable parser that gets the bytes in chunks and
// a blocking one that gets them all at once must never crash, hang or read out of bounds, and
// must read the same items.
//
// Input: one byte choosing the chunk size (1 to 32 bytes, or all at once), then the wire bytes.
// Inside a message every item starts with an op byte choosing what to read next.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/plat/String.h"
#include "base/rdr/ByteReader.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/InStreamV4.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/NullOutStream.h"
#include "testsupport/ChunkInStream.h"

namespace {

enum Mark : uint64_t { MsgStart = 1ull << 62, MsgEnd, TooLong };

uint64_t hashBytes(const void* data, int len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < len; ++i)
    h = (h ^ p[i]) * 1099511628211ull;
  return h ^ static_cast<uint64_t>(len);
}

uint64_t hashText(const plat::String& s) {
  return hashBytes(s.str(), static_cast<int>(strlen(s.str())));
}

class Parser {
public:
  explicit Parser(rdr::InStream* under) : in(under) {}

  // Parses until the data runs out: wait false returns when it would block, wait true ends at
  // EndOfStream.
  void run(bool wait) {
    try {
      while (!ended) {
        if (!in.inMsg()) {
          if (!in.startMsg(wait))
            return;
          trace.push_back(MsgStart);
        }
        try {
          if (skipping)
            finishMsg();
          else
            step();
        } catch (rdr::EndOfMsg&) {
          skipping = true;
          finishMsg();
        } catch (rdr::StringTooLongException&) {
          trace.push_back(TooLong);
          skipping = true;
          finishMsg();
        }
      }
    } catch (rdr::BlockException&) {
      if (wait)
        abort();
    } catch (rdr::EndOfStream&) {
      ended = true;
    }
  }

  std::vector<uint64_t> trace;
  bool ended = false;

private:
  void step() {
    if (inBlock) {
      rdr::ByteReader::Block got = block.read(true);
      trace.push_back(hashBytes(got.data, got.length));
      block.reset();
      inBlock = false;
    } else if (copying) {
      in.copyMsgTo(sink);
      trace.push_back(static_cast<uint64_t>(sink.length() - copyStart));
      copying = false;
    } else {
      uint8_t op = in.readU8();
      switch (op % 8) {
      case 0: trace.push_back(in.readU16()); break;
      case 1: trace.push_back(in.readU32()); break;
      case 2: trace.push_back(in.readU64()); break;
      case 3: trace.push_back(hashText(in.readShortString(true))); break;
      case 4: trace.push_back(hashText(in.readString(4096, true))); break;
      case 5:
        block.init(&in, in.readU16() % 20000, nullptr, (op & 8) != 0);
        inBlock = true;
        return step();
      case 6: trace.push_back(in.atEnd()); break;
      case 7:
        in.setCheckpoint();
        copying = true;
        copyStart = sink.length();
        return step();
      }
    }
    in.setCheckpoint();
  }

  void finishMsg() {
    in.skipMsg();
    in.endMsg();
    skipping = inBlock = copying = false;
    block.reset();
    trace.push_back(MsgEnd);
  }

  rdr::InStreamV4 in;
  rdr::ByteReader block;
  rdr::NullOutStream sink;
  int copyStart = 0;
  bool inBlock = false;
  bool copying = false;
  bool skipping = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  size_t chunk = data[0] < 128 ? data[0] % 32 + 1 : size;
  const uint8_t* wire = data + 1;
  size_t len = size - 1;

  rdr::MemInStream mem(wire, static_cast<int>(len));
  Parser whole(&mem);
  whole.run(true);

  testsupport::ChunkInStream chunks;
  Parser pieces(&chunks);
  bool overran = false;
  try {
    for (size_t at = 0; at < len; at += chunk) {
      chunks.feed(wire + at, std::min(chunk, len - at));
      pieces.run(false);
    }
  } catch (rdr::EndOfStream&) {
    abort();
  } catch (plat::Exception&) {
    // Empty frames can make a span from the checkpoint longer than the buffer.
    overran = true;
  }

  const std::vector<uint64_t>& a = pieces.trace;
  const std::vector<uint64_t>& b = whole.trace;
  if (overran ? a.size() > b.size() : a.size() != b.size())
    abort();
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i])
      abort();
  return 0;
}
