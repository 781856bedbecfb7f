// Writes a file through a temporary file beside it that replaces it only on commit, so readers
// see the old content or the whole new content, never a part.
#pragma once

#include "base/plat/DString.h"
#include "base/plat/FilePtr.h"
#include "base/plat/NonCopyable.h"

namespace plat {

class TransactedFile : NonCopyable {
public:
  // Creates path + ".tmp" afresh (a stale one is removed, a planted link is never followed),
  // with the target's permissions when it exists. flags are those of FilePtr (Private, MayFail).
  TransactedFile(const char* path, int flags);
  // Without a commit the target stays as it was and the temporary file is removed.
  ~TransactedFile();

  // Flushes, closes and renames the temporary file over the target. After a failure the target
  // is unchanged; a second commit does nothing.
  void commit();

  // The temporary file.
  FilePtr file;
  DString target;
  // Null once committed.
  DString tmpPath;
};

} // namespace plat
