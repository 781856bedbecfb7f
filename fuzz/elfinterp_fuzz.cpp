// Program files named from outside: the ELF interpreter reader never reads outside the file
// whatever its headers say, and every refusal is an exception of the family.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/os/unix/launchUtil.h"
#include "base/plat/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("elf", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    abort();
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  try {
    plat::String interp = os::elfInterpreter(path);
    // A name comes from inside the file, within the limit.
    if (!interp.isNull() && strlen(interp.get()) > 4096)
      abort();
  } catch (plat::Exception&) {
  }
  return 0;
}
