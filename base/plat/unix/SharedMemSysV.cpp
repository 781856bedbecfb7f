/*
 * Creates, attaches and removes System V shared-memory segments. A creator makes the segment,
 * notes its id in an empty marker file's name, and attaches it; a receiver only attaches the id
 * from a descriptor. Both go through attach(), and through release() on failure or destruction.
 * cleanUpStale() runs before a process's first creation and uses the markers to find segments left
 * by dead processes.
 */
#include "base/plat/unix/SharedMemSysV.h"

#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/FilePtr.h"
#include "base/plat/LogSrc.h"
#include "base/plat/file.h"
#include "base/plat/numbers.h"
#include "base/plat/unix/DirEnum.h"
#include "base/rdr/OutStream.h"

namespace plat {

static LogSrc vlog("SharedMemSysV");

SharedMemSysV::SharedMemSysV(int size, const ipc_perm* perms) : SharedMem(size) {
  cleanUpStale();
  try {
    shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmid == -1)
      throw SystemExceptionFmt("shmget(%d) failed", errno, size);
    vlog.verbose("Create %d size %#x", shmid, size);
    // Recorded at once, so that a failure in any later step makes release() remove the segment.
    removeId = shmid;
    DString marker = markerFolder("SysV", true);
    if (marker.get()) {
      marker.appendFormat("/%d", shmid);
      FilePtr(marker.str(), FilePtr::Update, FilePtr::Create | FilePtr::NoFollow);
      markerPath = String::adopt(marker.release());
    }
    attach();
    // Done last, since the new owner and mode could deny our own attach. IPC_SET leaves the
    // creator's uid as it was, which is why the clean-up compares cuid and not uid.
    if (perms) {
      shmid_ds ds = {};
      ds.shm_perm = *perms;
      if (shmctl(shmid, IPC_SET, &ds) != 0)
        throw SystemException("shmctl(IPC_SET)", errno);
    }
  } catch (...) {
    release();
    throw;
  }
}

SharedMemSysV::SharedMemSysV(rdr::InStream& is)
    : SharedMemSysV(SharedMemDescriptor::readBody(SharedMemDescriptor::SysV, is)) {}

// removeId and markerPath keep their defaults, so release() only detaches a received segment.
SharedMemSysV::SharedMemSysV(const SharedMemDescriptor& descriptor)
    : SharedMem(descriptor.size), shmid(descriptor.shmid) {
  PLAT_ASSERT(descriptor.kind == SharedMemDescriptor::SysV);
  if (shmid == -1)
    throw Exception(formatted, "Bad SharedMemSysV id %d", shmid);
  vlog.debug("Receive %d size %#x", shmid, size);
  try {
    attach();
  } catch (...) {
    release();
    throw;
  }
}

SharedMemSysV::~SharedMemSysV() {
  release();
}

void SharedMemSysV::writeDescriptor(rdr::OutStream& os) {
  vlog.debug("sending %d size %#x", shmid, size);
  SharedMemDescriptor::writeSysV(os, size, shmid);
}

void SharedMemSysV::removeWhenDetached() {
  // Resetting the id and the path makes a second call, such as the one from release(), do nothing.
  if (removeId != -1) {
    vlog.verbose("Removing %d", removeId);
    shmctl(removeId, IPC_RMID, nullptr);
    removeId = -1;
  }
  // A marker outliving its segment is only dropped by the next clean-up; the reverse would leak.
  if (!markerPath.isNull())
    fileRemoveNoThrow(markerPath.get());
  markerPath = static_cast<const char*>(nullptr);
}

void SharedMemSysV::attach() {
  attachAddr = shmat(shmid, nullptr, 0);
  if (attachAddr == reinterpret_cast<void*>(-1))
    throw SystemException("shmat failed", errno);
  data = attachAddr;
  vlog.verbose("Attached %d = %p", shmid, attachAddr);
  shmid_ds ds = {};
  if (shmctl(shmid, IPC_STAT, &ds) != 0)
    throw SystemException("shmctl(IPC_STAT)", errno);
  // The cast turns a negative size into a huge one, which is refused too. A segment of 4096 bytes
  // described as 4097 throws here, after attaching, and the constructor's release() detaches it.
  if (static_cast<uint64_t>(ds.shm_segsz) < static_cast<uint64_t>(size))
    throw Exception("invalid shared memory size");
}

void SharedMemSysV::release() {
  // shmat reports failure as (void*)-1, which attach() has already stored by then, so both it and
  // null mean there is nothing to detach.
  if (attachAddr && attachAddr != reinterpret_cast<void*>(-1)) {
    vlog.verbose("Detaching %p", attachAddr);
    shmdt(attachAddr);
    attachAddr = nullptr;
    data = nullptr;
  }
  removeWhenDetached();
}

void SharedMemSysV::cleanUpStale() {
  if (state.sysVCleaned)
    return;
  state.sysVCleaned = true;
  try {
    DString folder = markerFolder("SysV", false);
    if (!folder.get())
      return;
    os::DirEnum markers(folder.str());
    while (const char* name = markers.next()) {
      int id;
      char* rest = const_cast<char*>(name);
      // The whole name must be a number: "12" is taken as an id, while "12x" is skipped and its
      // file left alone.
      if (!parseInt(&id, &rest, 10) || *rest != '\0')
        continue;
      shmid_ds ds = {};
      bool exists = shmctl(id, IPC_STAT, &ds) == 0;
      // Some process still has it attached, so it is in use even if its creator has died.
      if (exists && ds.shm_nattch != 0)
        continue;
      // Ids are reused system-wide: the segment is the dead creator's own only when it was made
      // under our uid by a process that is gone. A live creator may not have attached it yet.
      bool ours = exists && ds.shm_perm.cuid == geteuid();
      if (ours && processExists(ds.shm_cpid))
        continue;
      vlog.info("Cleaning old shared memory %d", id);
      if (ours)
        shmctl(id, IPC_RMID, nullptr);
      // Reached also when the id no longer exists or now belongs to another user's segment; then
      // only the outdated marker goes.
      fileRemoveNoThrow(markers.fullPath());
    }
  } catch (Exception&) {
  }
}

} // namespace plat
