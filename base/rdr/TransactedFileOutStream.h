// An output stream whose file replaces its target only when committed.
#pragma once

#include "base/plat/TransactedFile.h"
#include "base/rdr/FileOutStream.h"

namespace rdr {

class TransactedFileOutStream : public FileOutStream {
public:
  // flags are those of plat::TransactedFile.
  TransactedFileOutStream(const char* path, int flags);
  // Without a commit nothing buffered is written and the target is left as it was.
  ~TransactedFileOutStream() override;

  // Writes everything buffered, then replaces the target.
  void commit();

  plat::TransactedFile transacted;
};

} // namespace rdr
