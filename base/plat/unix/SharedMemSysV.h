// System V shared-memory segments, known by their id, which the X server can attach too.
#pragma once

#include <sys/ipc.h>

#include "base/plat/String.h"
#include "base/plat/unix/SharedMem.h"

namespace plat {

class SharedMemSysV : public SharedMem {
public:
  // Creates, marks and attaches a new segment of mode 0600; with perms, the segment is then
  // handed to their uid, gid and mode. The first creation in a process first removes the
  // segments of dead processes of this user and application.
  SharedMemSysV(int size, const ipc_perm* perms);
  // Reads the rest of a kind-1 descriptor and attaches the segment it names.
  explicit SharedMemSysV(rdr::InStream& is);
  explicit SharedMemSysV(const SharedMemDescriptor& descriptor);
  ~SharedMemSysV() override;

  void writeDescriptor(rdr::OutStream& os) override;

  // Marks a created segment for removal once the last process detaches it and drops its marker,
  // so that nothing is left behind however the processes attached to it end. The id stays valid
  // until then, and Linux still lets other processes attach it.
  void removeWhenDetached();

  int shmid = -1;
  // The id to remove at destruction: shmid for a created segment, -1 for a received one.
  int removeId = -1;
  // Null for a received segment.
  String markerPath;
  // What shmat returned: null when never attached, (void*)-1 after a failed attach.
  void* attachAddr = nullptr;

private:
  void attach();
  void release();
  static void cleanUpStale();
};

} // namespace plat
