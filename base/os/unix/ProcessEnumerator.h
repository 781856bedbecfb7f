// An iterator over the processes listed in /proc: each step makes the enumerator the record of
// the next process whose ids could be read; processes that vanish meanwhile are skipped.
#pragma once

#include <dirent.h>

#include "base/os/unix/ProcessInfo.h"

namespace os {

class ProcessEnumerator : public ProcessInfo {
public:
  ProcessEnumerator();
  ~ProcessEnumerator();
  ProcessEnumerator(const ProcessEnumerator&) = delete;
  ProcessEnumerator& operator=(const ProcessEnumerator&) = delete;

  // Moves to the next readable process; false at the end (or when /proc could not be opened).
  bool next();

private:
  DIR* dir = nullptr;
};

} // namespace os
