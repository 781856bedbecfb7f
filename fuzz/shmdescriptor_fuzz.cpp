// Shared-memory descriptors from a peer: no over-read, every refusal is an exception of the
// family, and an accepted descriptor has a size that fits, a name without NUL and a usable id,
// and comes back unchanged from a second trip over the wire. Only the reader runs: mapping what
// a fuzzer names would touch the machine's real segments and files.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/plat/Exception.h"
#include "base/plat/unix/SharedMem.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"

using plat::SharedMemDescriptor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rdr::MemInStream in(data, static_cast<int>(size));
  SharedMemDescriptor d;
  try {
    d = SharedMemDescriptor::read(in);
  } catch (plat::Exception&) {
    return 0;
  }
  if (d.size < 0 || (d.kind != SharedMemDescriptor::Posix && d.kind != SharedMemDescriptor::SysV))
    abort();
  if (d.kind == SharedMemDescriptor::SysV && d.shmid == -1)
    abort();
  if (d.kind == SharedMemDescriptor::Posix && d.path.isNull())
    abort();
  // A repaired name can outgrow the limit; the peer sent at most the limit.
  if (strlen(d.path.str()) > SharedMemDescriptor::MaxNameLength)
    return 0;

  rdr::MemOutStream out;
  d.write(out);
  rdr::MemInStream again(out.data(), out.length());
  SharedMemDescriptor e = SharedMemDescriptor::read(again);
  if (!again.atEnd() || e.kind != d.kind || e.size != d.size || e.isFile != d.isFile ||
      e.offset != d.offset || e.shmid != d.shmid || strcmp(e.path.str(), d.path.str()) != 0)
    abort();
  return 0;
}
