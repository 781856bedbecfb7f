// Connections: one bidirectional byte connection with its streams, named flags and endpoint
// names, the handler it reports to, and the interface of objects that take connections over.
#pragma once

#include <set>
#include <string>

namespace rdr {
class InStream;
class OutStream;
} // namespace rdr

namespace io {

class Io;

// Told by a connection, on its loop thread, what happened to it.
class IoHandler {
public:
  virtual void dataAvailable(Io* io) = 0;
  // Everything written has been delivered.
  virtual void outputDrained(Io* io);
  // The connection finished its shutdown; it deletes itself after this call.
  virtual void closed(Io* io);
  virtual ~IoHandler();
};

// Takes over a new connection.
class IoAcceptor {
public:
  virtual void accept(Io* io) = 0;
  virtual ~IoAcceptor();
};

// A connection is never deleted by its user: the user calls shutdown, and the connection
// finishes on its own and deletes itself.
class Io {
public:
  Io() = default;
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  // Attaches handler (null detaches it); wantRead asks for dataAvailable.
  virtual void setHandler(IoHandler* handler, bool wantRead) = 0;
  // Ends the connection, after delivering the output when flush is set (which needs
  // tellHandler); tellHandler keeps the handler to be told closed.
  virtual void shutdown(bool flush, bool tellHandler) = 0;
  // Has dataAvailable called again soon although no new data arrived.
  virtual void markReadable();
  // A short text for logs.
  virtual const char* displayName() = 0;
  // "" when there is none.
  virtual const char* peerEndpoint() = 0;
  virtual const char* resolvedPeerEndpoint();
  virtual const char* peerAddress() = 0;
  virtual const char* myEndpoint() = 0;
  // Time-out of blocking reads and writes, in milliseconds.
  virtual void setTimeout(int ms) = 0;
  // From now on the waits of all writes together last at most ms milliseconds: for a
  // connection let go at exit, whose peer may take its output slowly or not at all.
  virtual void limitWriteWaits(int ms) = 0;

  // Owned by the implementation, valid for the connection's life.
  rdr::InStream* in = nullptr;
  rdr::OutStream* out = nullptr;
  // Ordered byte-wise, as strcmp orders; the connection kinds set "secureTransport".
  std::set<std::string> flags;

protected:
  virtual ~Io();
};

} // namespace io
