#include "base/io/Ipc.h"

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/InStream.h"

namespace io {

plat::LogSrc ipcLog("Ipc");

void Ipc::Callback::closed(Ipc*) {}

Ipc::Callback::~Callback() = default;

Ipc::Ipc(const char* name_, Callback* callback_, bool syncMode_)
    : name(name_), callback(callback_), out(&discard), syncMode(syncMode_) {}

Ipc::~Ipc() {
  close();
}

void Ipc::accept(Io* connection) {
  PLAT_ASSERT(!io);
  io = connection;
  in = connection->in;
  out = connection->out ? connection->out : &discard;
  attach();
}

void Ipc::attach() {
  io->setHandler(syncMode ? nullptr : this, true);
  // A read that runs out of data goes back to the last checkpoint, so that the reader can
  // repeat the step that blocked once more data has arrived.
  if (in)
    in->rewindable = !syncMode;
}

Io* Ipc::detach() {
  Io* connection = io;
  if (connection)
    connection->setHandler(nullptr, true);
  io = nullptr;
  in = nullptr;
  out = &discard;
  return connection;
}

void Ipc::close() {
  if (Io* connection = detach())
    connection->shutdown(false, false);
}

void Ipc::setSyncMode(bool on) {
  syncMode = on;
  if (io)
    attach();
}

void Ipc::dataAvailable(Io*) {
  try {
    callback->dataAvailable(this);
  } catch (rdr::BlockException&) {
  } catch (plat::Exception& e) {
    ipcLog.debug("%s: %s", name.str(), e.message);
    callback->error(this, e);
    if (io) {
      close();
      callback->closed(this);
    }
  }
}

void Ipc::closed(Io*) {
  detach();
  callback->closed(this);
}

} // namespace io
