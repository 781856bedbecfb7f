// Connections over TCP sockets: a descriptor connection whose endpoint names come from the
// socket's local and peer addresses. Nagle's algorithm is off on an established connection, and
// a connection between two loopback addresses carries the flag "secureTransport".
#pragma once

#include <memory>

#include "base/io/FdIo.h"
#include "base/io/IpInfo.h"
#include "base/plat/String.h"

namespace io {

class TcpIo : public FdIo {
public:
  // connecting: a non-blocking connect is still in progress, so neither option nor flag is set
  // yet. Throws what reading the two addresses throws (the descriptor is then closed when
  // closeOnDestroy is set).
  TcpIo(int fd, bool closeOnDestroy, bool connecting, int inBufSize, int outBufSize);

  // The endpoint getters never throw: a failure is logged and answered with "" (the descriptor
  // name for displayName).
  const char* displayName() override;
  const char* peerEndpoint() override;
  const char* resolvedPeerEndpoint() override;
  const char* peerAddress() override;
  const char* myEndpoint() override;

protected:
  ~TcpIo() override;

private:
  // Read on first use and kept; a failure leaves the address unread, to be tried again.
  const IpInfo& local();
  const IpInfo& peer();

  std::unique_ptr<IpInfo> localAddr;
  std::unique_ptr<IpInfo> peerAddr;
  plat::String displayNameCache;
};

// Turns Nagle's algorithm on or off; false (logged) when the option cannot be set.
bool setTcpNagle(int sock, bool enable);

// The user text for a TCP connection's error, by its errno; null for errors without one.
const char* tcpErrorText(const plat::SystemException& e);

} // namespace io
