#include "base/plat/unix/SharedMem.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/plat/AppInfo.h"
#include "base/plat/unix/osutil.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/file.h"
#include "base/plat/utf8.h"
#include "base/plat/unix/SharedMemPosix.h"
#include "base/plat/unix/SharedMemSysV.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/InStream.h"
#include "base/rdr/OutStream.h"

namespace plat {

SharedMem::ProcessState SharedMem::state;

SharedMem::SharedMem(int size) : size(size), seq(state.nextSeq++) {}

SharedMem::~SharedMem() {}

std::unique_ptr<SharedMem> SharedMem::readDescriptor(rdr::InStream& is) {
  SharedMemDescriptor descriptor = SharedMemDescriptor::read(is);
  if (descriptor.kind == SharedMemDescriptor::Posix)
    return std::make_unique<SharedMemPosix>(descriptor);
  return std::make_unique<SharedMemSysV>(descriptor);
}

namespace {

LogSrc vlog("SharedMem");

// The user's runtime directory when it is a real directory of ours that nobody else can enter.
const char* privateRuntimeDir() {
  const char* dir = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (!dir || dir[0] != '/' || lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != geteuid() || (st.st_mode & 077))
    return nullptr;
  return dir;
}

// Where the markers go: the per-user temporary directory, unless another user took its name in
// /tmp first, which must not keep us from making segments. Then a private folder in the user's
// runtime directory serves; without one the segments get no markers. Null then.
DString markerRoot() {
  try {
    return os::getUserTempDir();
  } catch (SystemException& e) {
    static bool told = false;
    const char* runtime = privateRuntimeDir();
    DString fallback;
    if (runtime) {
      fallback = DString("%s/%s", runtime, os::AppInfo::getPathComp());
      try {
        mkDir(fallback.str(), true, true);
      } catch (SystemException&) {
        fallback = DString();
      }
    }
    if (!told) {
      told = true;
      if (fallback.get())
        vlog.error("%s: shared-memory markers go to %s", e.message, fallback.str());
      else
        vlog.error("%s: shared memory is made without markers", e.message);
    }
    return fallback;
  }
}

} // namespace

DString SharedMem::markerFolder(const char* kind, bool make) {
  DString folder = markerRoot();
  if (!folder.get())
    return folder;
  folder.appendFormat("/shm/%s", kind);
  if (make)
    mkDirRecursive(folder.str(), true, true);
  return folder;
}

bool SharedMem::processExists(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

SharedMemDescriptor SharedMemDescriptor::read(rdr::InStream& is) {
  uint8_t kind = is.readU8();
  if (kind != Posix && kind != SysV)
    throw Exception("Unsupported memory type received");
  return readBody(kind, is);
}

SharedMemDescriptor SharedMemDescriptor::readBody(uint8_t kind, rdr::InStream& is) {
  SharedMemDescriptor d;
  d.kind = kind;
  uint32_t size = is.readU32();
  if (size > INT_MAX)
    throw Exception(formatted, "Bad shared memory size %u", size);
  d.size = static_cast<int>(size);
  if (kind == SysV) {
    d.shmid = is.readS32();
    if (d.shmid == -1)
      throw Exception(formatted, "Bad SharedMemSysV id %d", d.shmid);
    return d;
  }
  uint32_t len = is.readU32();
  if (len > MaxNameLength)
    throw rdr::StringTooLongException();
  // A NUL inside the name would make it name another object than the one described.
  d.path = is.readStringBody(static_cast<int>(len), false);
  if (strlen(d.path.get()) != len)
    throw Exception("Bad shared memory name");
  if (!isValidUtf8(d.path.get()))
    d.path = sanitiseUtf8(d.path.get());
  d.isFile = is.readU8() != 0;
  d.offset = is.readU64();
  return d;
}

void SharedMemDescriptor::writePosix(rdr::OutStream& os, int size, const char* path, bool isFile,
                                     uint64_t offset) {
  os.writeU8(Posix);
  os.writeU32(size);
  os.writeString(path);
  os.writeU8(isFile ? 1 : 0);
  os.writeU64(offset);
}

void SharedMemDescriptor::writeSysV(rdr::OutStream& os, int size, int shmid) {
  os.writeU8(SysV);
  os.writeU32(size);
  os.writeU32(shmid);
}

void SharedMemDescriptor::write(rdr::OutStream& os) const {
  if (kind == SysV)
    writeSysV(os, size, shmid);
  else
    writePosix(os, size, path.get(), isFile, offset);
}

} // namespace plat
