// Texts under /proc carry names other users choose (a command name may hold anything but a NUL):
// the parsers of a status and a stat text never read outside the text, whatever it holds.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/os/unix/ProcessInfo.h"
#include "base/os/unix/Subreaper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  os::ProcessInfo info;
  info.parseStatus(text.data());
  int vt = os::ProcessInfo::vtNumberOfStat(text.data());
  if (vt < 0)
    abort();
  int ppid, pgid;
  bool ended;
  os::parseProcStat(text.data(), &ppid, &pgid, &ended);
  return 0;
}
