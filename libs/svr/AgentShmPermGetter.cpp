/*
 * Keeps the owner named over the channel in an ipc_perm, which is handed out only once a uid is
 * known.
 */
#include "libs/svr/AgentShmPermGetter.h"

#include <cstdint>
#include <cstring>

#include "base/plat/LogSrc.h"
#include "base/rdr/InStream.h"

namespace svr {

namespace {

plat::LogSrc vlog("AgentAppX11");

constexpr uint64_t maxId = UINT32_MAX;

} // namespace

AgentShmPermGetter::AgentShmPermGetter() {
  memset(&perms, 0, sizeof(perms));
  perms.uid = static_cast<uid_t>(-1);
  perms.gid = static_cast<gid_t>(-1);
  perms.mode = 0600;
}

bool AgentShmPermGetter::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  uint64_t uid = in.readU64();
  uint64_t gid = in.readU64();
  // Cutting an id to its low bits would hand the segments to another account.
  if (uid > maxId || gid > maxId) {
    vlog.error("SetXServerOwner: uid %llu or gid %llu out of range, ignored",
               static_cast<unsigned long long>(uid), static_cast<unsigned long long>(gid));
    // The earlier owner, if one was set, stays in force, and both ids have already been read from
    // the message.
    return true;
  }
  perms.uid = static_cast<uid_t>(uid);
  perms.gid = static_cast<gid_t>(gid);
  return true;
}

const ipc_perm* AgentShmPermGetter::getShmPerms() const {
  // Only the uid decides. 4294967295 passes the range check but equals the cast -1, so it makes
  // the owner unknown again.
  return perms.uid == static_cast<uid_t>(-1) ? nullptr : &perms;
}

} // namespace svr
