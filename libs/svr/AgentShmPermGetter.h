// The reader of "SetXServerOwner": the owner that the capture buffer's System V segments get.
#pragma once

#include <sys/ipc.h>

#include "base/io/MsgIpc.h"

namespace svr {

class AgentShmPermGetter : public io::MsgIpc::Reader {
public:
  // uid and gid -1 (not known yet), mode 0600.
  AgentShmPermGetter();

  // Keeps uid and gid when both fit in 32 bits; a message naming larger ones is refused.
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;

  // null while the owner is not known.
  const ipc_perm* getShmPerms() const;

  ipc_perm perms;
};

} // namespace svr
