// POSIX shared-memory blocks named "/<path component>-<pid>-<seq>", or regions of ordinary files.
#pragma once

#include <cstdint>
#include <memory>

#include "base/plat/String.h"
#include "base/plat/unix/FdHolder.h"
#include "base/plat/unix/LockFile.h"
#include "base/plat/unix/SharedMem.h"

namespace plat {

class SharedMemPosix : public SharedMem {
public:
  // Creates, maps and marks a new segment of mode 0600. The first creation in a process first
  // removes the segments of dead processes of this user and application.
  explicit SharedMemPosix(int size);
  // Reads the rest of a kind-0 descriptor and maps the block it names.
  explicit SharedMemPosix(rdr::InStream& is);
  explicit SharedMemPosix(const SharedMemDescriptor& descriptor);
  // Maps size bytes of an existing file from offset on.
  SharedMemPosix(const char* path, uint64_t offset, int size);
  ~SharedMemPosix() override;

  static std::unique_ptr<SharedMemPosix> create(int size);

  void writeDescriptor(rdr::OutStream& os) override;

  // The segment's name (leading "/"), or the file's path when isFile.
  String path;
  bool isFile = false;
  uint64_t offset = 0;
  // offset modulo the page size: the mapping starts that far before data.
  int64_t pageOffset = 0;
  FdHolder fd;
  // The locked marker file; only the creator has one.
  std::unique_ptr<os::LockFile> marker;
  // The name to remove at destruction (points into path); only the creator has one.
  const char* unlinkName = nullptr;

private:
  void map(bool create);
  void release();
  static void cleanUpStale();
};

} // namespace plat
