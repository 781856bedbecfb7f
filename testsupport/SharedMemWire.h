// A shared-memory block's descriptor as bytes, and the block mapped again from them, as a peer
// would. Header-only: it uses the base library, which every test program links.
#pragma once

#include <memory>
#include <string>

#include "base/plat/unix/SharedMem.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"

namespace testsupport {

inline std::string describe(plat::SharedMem& block) {
  rdr::MemOutStream out;
  block.writeDescriptor(out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

inline std::unique_ptr<plat::SharedMem> receive(const std::string& descriptor) {
  rdr::MemInStream in(descriptor.data(), static_cast<int>(descriptor.size()));
  return plat::SharedMem::readDescriptor(in);
}

} // namespace testsupport
