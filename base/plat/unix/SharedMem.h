// Shared-memory blocks: a byte area that one process creates and maps, describes in a short
// big-endian wire record (the descriptor), and that another process maps again from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "base/plat/DString.h"
#include "base/plat/String.h"

namespace rdr {
class InStream;
class OutStream;
}

namespace plat {

// The fields of a descriptor, read from the wire and checked, not yet mapped.
//
//   kind 0 (POSIX):    U8 0, U32 size, U32 name length, name, U8 isFile, U64 offset
//   kind 1 (System V): U8 1, U32 size, U32 shmid
struct SharedMemDescriptor {
  static constexpr uint8_t Posix = 0;
  static constexpr uint8_t SysV = 1;
  static constexpr unsigned MaxNameLength = 1024;

  // Reads the kind byte and the rest: an unknown kind throws "Unsupported memory type received".
  static SharedMemDescriptor read(rdr::InStream& is);
  // Reads what follows the kind byte. A size above INT_MAX, a name longer than MaxNameLength
  // (rdr::StringTooLongException) or holding a NUL, and the System V id -1 throw.
  static SharedMemDescriptor readBody(uint8_t kind, rdr::InStream& is);
  static void writePosix(rdr::OutStream& os, int size, const char* path, bool isFile,
                         uint64_t offset);
  static void writeSysV(rdr::OutStream& os, int size, int shmid);
  void write(rdr::OutStream& os) const;

  uint8_t kind = Posix;
  int size = 0;
  String path;
  bool isFile = false;
  uint64_t offset = 0;
  int shmid = -1;
};

class SharedMem {
public:
  virtual ~SharedMem();
  SharedMem(const SharedMem&) = delete;
  SharedMem& operator=(const SharedMem&) = delete;

  virtual void writeDescriptor(rdr::OutStream& os) = 0;
  // Maps the block that a descriptor names; the receiver never removes the block.
  static std::unique_ptr<SharedMem> readDescriptor(rdr::InStream& is);

  // The process-wide counter of sequence numbers and the once-per-process clean-up flags.
  struct ProcessState {
    int64_t nextSeq = 1;
    bool posixCleaned = false;
    bool sysVCleaned = false;
  };
  static ProcessState state;

  void* data = nullptr;
  int size;
  // Every block made in this process, created or received, of either kind, takes the next number.
  int64_t seq;

protected:
  explicit SharedMem(int size);

  // The marker folder of a kind ("Posix" or "SysV") under "shm" in the per-user temporary
  // directory (or, when another user holds that, in a private folder of the user's runtime
  // directory; null when neither can be had, and then no markers are made); with make, it is
  // created with its parents, private, and an existing one is checked to be our own real
  // directory and made private.
  static DString markerFolder(const char* kind, bool make);
  // Whether the process exists (a zombie too); false for 0 and negative ids.
  static bool processExists(pid_t pid);
};

} // namespace plat
