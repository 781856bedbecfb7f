#include "base/plat/TransactedFile.h"

#include <fcntl.h>

#include <cerrno>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/file.h"

namespace plat {

static LogSrc vlog("TransactedFile");

TransactedFile::TransactedFile(const char* path, int flags) : tmpPath("%s%s", path, ".tmp") {
  target.append(path);
  // The temporary name is predictable: whatever sits there (an old file, or a link planted to
  // redirect the write) is removed, and the new file must be ours.
  fileRemoveNoThrow(tmpPath.get());
  file.reset(fileOpen(tmpPath.get(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, "w",
                      FilePtr::creationMode(flags)),
             true);
  if (!file.file) {
    if (flags & FilePtr::MayFail)
      return;
    throw SystemExceptionFmt("Error opening \"%s\"", errno, tmpPath.get());
  }
  try {
    if (fileCopyPerms(target.get(), file.file) && (flags & FilePtr::Private))
      fileMakePrivate(file.file, tmpPath.get());
  } catch (Exception& e) {
    vlog.error("%s", e.message);
  }
}

TransactedFile::~TransactedFile() {
  try {
    file.reset(nullptr, true);
  } catch (Exception&) {
  }
  if (tmpPath.get())
    fileRemoveNoThrow(tmpPath.get());
}

void TransactedFile::commit() {
  if (!file.file)
    return;
  file.flush();
  file.reset(nullptr, true);
  fileRename(tmpPath.get(), target.get());
  tmpPath = DString();
}

} // namespace plat
