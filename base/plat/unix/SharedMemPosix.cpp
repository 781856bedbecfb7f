/*
 * Creates, receives and removes POSIX shared-memory blocks, and maps regions of ordinary files
 * with the same code. The constructors settle name, offset and kind, then map() opens, checks and
 * maps; when anything throws they call release(), as the destructor does, so a half-built object
 * gives back what it took. A creator also holds a locked marker file named after its segment.
 * cleanUpStale(), run before a process's first creation, walks those markers to find segments
 * whose creator is gone.
 */
#include "base/plat/unix/SharedMemPosix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/plat/AppInfo.h"
#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/file.h"
#include "base/plat/unix/DirEnum.h"
#include "base/rdr/OutStream.h"

namespace plat {

static LogSrc vlog("SharedMemPosix");

namespace {

// The creator's process id in a marker name "<path component>-<pid>-<seq>", or -1.
pid_t creatorPid(const char* name) {
  // In "app-123-4" the last dash precedes the sequence number and the walk back stops after the
  // dash before "123", giving 123. Searching from the end lets the path component contain dashes
  // itself.
  const char* seqDash = strrchr(name, '-');
  if (!seqDash)
    return -1;
  const char* pidStart = seqDash;
  while (pidStart > name && pidStart[-1] != '-')
    --pidStart;
  size_t digits = seqDash - pidStart;
  // At most nine digits are accepted, so the value fits a 32-bit pid_t. A name that starts with
  // the number has no path component and is refused.
  if (pidStart == name || digits == 0 || digits > 9 || strspn(pidStart, "0123456789") < digits)
    return -1;
  return static_cast<pid_t>(strtol(pidStart, nullptr, 10));
}

} // namespace

SharedMemPosix::SharedMemPosix(int size)
    : SharedMem(size),
      path(formatString("/%s-%ld-%lld", os::AppInfo::getPathComp(), static_cast<long>(getpid()),
                        static_cast<long long>(seq))) {
  cleanUpStale();
  vlog.debug("Create %s size %#x", path.get(), size);
  try {
    map(true);
    DString markerPath = markerFolder("Posix", true);
    if (markerPath.get()) {
      // The segment name's leading "/" serves as the separator between folder and file name.
      markerPath.append(path.get());
      marker = std::make_unique<os::LockFile>(markerPath.str(), "", false, true);
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the mapping and the name must
    // be given back here.
    release();
    throw;
  }
}

SharedMemPosix::SharedMemPosix(rdr::InStream& is)
    : SharedMemPosix(SharedMemDescriptor::readBody(SharedMemDescriptor::Posix, is)) {}

SharedMemPosix::SharedMemPosix(const SharedMemDescriptor& descriptor)
    : SharedMem(descriptor.size), path(descriptor.path), isFile(descriptor.isFile),
      offset(descriptor.offset) {
  PLAT_ASSERT(descriptor.kind == SharedMemDescriptor::Posix);
  vlog.debug("Receive %s size %#x pos %#llx isFile %d", path.get(), size,
             static_cast<unsigned long long>(offset), isFile ? 1 : 0);
  try {
    map(false);
  } catch (...) {
    release();
    throw;
  }
}

SharedMemPosix::SharedMemPosix(const char* path, uint64_t offset, int size)
    : SharedMem(size), path(path), isFile(true), offset(offset) {
  vlog.debug("Open file %s size %#x pos %#llx", path, size, static_cast<unsigned long long>(offset));
  try {
    map(false);
  } catch (...) {
    release();
    throw;
  }
}

SharedMemPosix::~SharedMemPosix() {
  vlog.debug("Unmap %s %p", path.get(), data);
  release();
}

std::unique_ptr<SharedMemPosix> SharedMemPosix::create(int size) {
  return std::make_unique<SharedMemPosix>(size);
}

void SharedMemPosix::writeDescriptor(rdr::OutStream& os) {
  SharedMemDescriptor::writePosix(os, size, path.get(), isFile, offset);
}

void SharedMemPosix::map(bool create) {
  PLAT_ASSERT(!isFile || !create);
  int newFd = isFile ? fileOpenFdNoThrow(path.get(), O_RDWR | O_SYNC, 0)
                     : shm_open(path.get(), create ? O_RDWR | O_CREAT | O_EXCL : O_RDWR,
                                create ? 0600 : 0);
  int err = errno;
  fd.reset(newFd);
  if (fd.fd < 0)
    throw SystemException("open/shm_open failed", err);
  if (create) {
    // Set only once O_EXCL has succeeded: if the name was already taken, release() must not unlink
    // a segment that this object did not make. From here on a failure removes the new one.
    unlinkName = path.get();
    if (ftruncate(fd.fd, size) != 0)
      throw SystemExceptionFmt("ftruncate(%d) failed", errno, size);
  } else {
    // What a peer describes must lie inside the object: touching a page beyond its end would
    // kill this process with SIGBUS.
    struct stat st;
    if (fstat(fd.fd, &st) != 0)
      throw SystemException("fstat", errno);
    uint64_t length = st.st_size;
    // Subtracting avoids overflow: offset UINT64_MAX - 10 plus size 100 would wrap to 89 and look
    // valid. The middle test keeps length - offset from going below zero.
    if (size < 0 || offset > length || static_cast<uint64_t>(size) > length - offset)
      throw Exception("invalid shared memory size");
  }
  // mmap takes only page-aligned offsets. With 4096-byte pages, offset 4196 gives pageOffset 100:
  // the mapping starts at 4096, is 100 bytes longer than size, and data points 100 bytes into it.
  pageOffset = static_cast<int64_t>(offset % sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, pageOffset + size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd,
                       static_cast<off_t>(offset - pageOffset));
  if (mapping == MAP_FAILED)
    throw SystemException("mmap failed", errno);
  data = static_cast<char*>(mapping) + pageOffset;
  vlog.debug("Map %s = %p", path.get(), data);
}

// Releases what the object holds, in the reverse order of acquiring it.
void SharedMemPosix::release() {
  if (data) {
    if (munmap(static_cast<char*>(data) - pageOffset, pageOffset + size) != 0) {
      char text[Exception::MessageSize];
      exceptionText(text, SystemException("munmap", errno));
      vlog.error("%s", text);
    }
    data = nullptr;
  }
  // The segment goes before its marker, so a process ending between the two leaves a marker for a
  // later clean-up rather than a segment without one. unlinkName points into path, which is
  // therefore cleared last.
  if (unlinkName) {
    shm_unlink(unlinkName);
    unlinkName = nullptr;
  }
  marker.reset();
  fd.reset(-1);
  path = static_cast<const char*>(nullptr);
}

void SharedMemPosix::cleanUpStale() {
  if (state.posixCleaned)
    return;
  // Set before the work, so a clean-up that fails is not tried again by later creations.
  state.posixCleaned = true;
  try {
    DString folder = markerFolder("Posix", false);
    if (!folder.get())
      return;
    os::DirEnum markers(folder.str());
    while (const char* name = markers.next()) {
      // An entry that throws is skipped without ending the walk over the others.
      try {
        if (os::LockFile(markers.fullPath(), "", true, true).fd != -1)
          continue;
        // A creator makes its marker and locks it in two steps; while the process that the
        // name carries still runs, an unlocked marker may be one in between.
        if (processExists(creatorPid(name)))
          continue;
        vlog.info("Cleaning old shared memory %s", name);
        shm_unlink(name);
        fileRemoveNoThrow(markers.fullPath());
      } catch (Exception&) {
      }
    }
  } catch (Exception&) {
  }
}

} // namespace plat
