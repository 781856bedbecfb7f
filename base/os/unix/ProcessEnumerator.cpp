/*
 * Walks /proc and turns each numeric directory name into a ProcessInfo, which replaces the
 * enumerator's own base part.
 */
#include "base/os/unix/ProcessEnumerator.h"

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/numbers.h"

namespace os {

namespace {

plat::LogSrc vlog("ProcessEnumerator");

} // namespace

ProcessEnumerator::ProcessEnumerator() {
  dir = opendir("/proc");
  if (!dir) {
    plat::StdlibException e("opendir(/proc)");
    vlog.error("%s", e.message);
  }
}

ProcessEnumerator::~ProcessEnumerator() {
  if (dir)
    closedir(dir);
}

bool ProcessEnumerator::next() {
  // Clearing the record first leaves the ids unknown once the walk ends.
  static_cast<ProcessInfo&>(*this) = ProcessInfo();
  if (!dir)
    return false;
  while (dirent* entry = readdir(dir)) {
    char* cursor = entry->d_name;
    int pid;
    // Requiring a leading digit rules out signs and blanks, whatever parseInt accepts.
    if (!plat::parseInt(&pid, &cursor, 10) || *cursor || pid < 0 || entry->d_name[0] < '0' ||
        entry->d_name[0] > '9')
      continue;
    // A fresh record also drops the previous process's command line and environment.
    ProcessInfo info(pid);
    if (info.known()) {
      static_cast<ProcessInfo&>(*this) = std::move(info);
      return true;
    }
  }
  return false;
}

} // namespace os
