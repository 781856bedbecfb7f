/*
 * Gives the connection interfaces their defaults: notifications do nothing, the resolved endpoint
 * is the plain one, and markReadable fails unless overridden.
 */
#include "base/io/Io.h"

#include "base/plat/Assertion.h"

namespace io {

void IoHandler::outputDrained(Io*) {}

void IoHandler::closed(Io*) {}

IoHandler::~IoHandler() = default;

IoAcceptor::~IoAcceptor() = default;

Io::~Io() = default;

void Io::markReadable() {
  PLAT_FAIL("Io::markReadable() not implemented for this Io");
}

const char* Io::resolvedPeerEndpoint() {
  return peerEndpoint();
}

} // namespace io
