// The hold of the cursor stand-ins: while the file named by QIV_HOLD_CURSOR_FILE exists, the
// caller waits, having said so by creating that name with ".held" appended.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void holdWhileFlagged() {
  const char* flag = getenv("QIV_HOLD_CURSOR_FILE");
  if (!flag || access(flag, F_OK) != 0)
    return;
  int held = open((std::string(flag) + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (held >= 0)
    close(held);
  while (access(flag, F_OK) == 0)
    usleep(1000);
}

} // namespace
