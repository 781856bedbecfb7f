// A connection over bytes that a test or fuzz target feeds by hand; what is written to it is
// discarded. Its shutdown clears the flag it was given and deletes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/io/Io.h"
#include "base/rdr/NullOutStream.h"
#include "testsupport/ChunkInStream.h"

namespace testsupport {

class FeedIo : public io::Io {
public:
  explicit FeedIo(bool* alive) : alive(alive) {
    in = &input;
    out = &output;
  }
  void setHandler(io::IoHandler* h, bool) override { handler = h; }
  void shutdown(bool, bool) override {
    *alive = false;
    delete this;
  }
  const char* displayName() override { return "<feed>"; }
  const char* peerEndpoint() override { return ""; }
  const char* peerAddress() override { return ""; }
  const char* myEndpoint() override { return ""; }
  void setTimeout(int) override {}
  void limitWriteWaits(int) override {}
  void markReadable() override { readable = true; }

  // Tells the handler of the data fed, again while it asks for another call.
  static void tell(FeedIo* conn, const bool& alive) {
    do {
      conn->readable = false;
      conn->handler->dataAvailable(conn);
    } while (alive && conn->readable);
  }

  testsupport::ChunkInStream input;
  rdr::NullOutStream output;
  io::IoHandler* handler = nullptr;
  // The handler asked to be called again without new data.
  bool readable = false;

protected:
  ~FeedIo() override = default;

private:
  bool* alive;
};

// Hands a new fed connection to acceptor, then feeds it data in chunks of chunk bytes and the end
// of the stream, for as long as the connection lives.
inline void feedConnection(io::IoAcceptor& acceptor, const uint8_t* data, size_t size,
                           size_t chunk) {
  bool alive = true;
  FeedIo* conn = new FeedIo(&alive);
  acceptor.accept(conn);
  for (size_t at = 0; alive && at < size; at += chunk) {
    conn->input.feed(data + at, std::min(chunk, size - at));
    FeedIo::tell(conn, alive);
  }
  if (alive) {
    conn->input.close();
    FeedIo::tell(conn, alive);
  }
}

} // namespace testsupport
