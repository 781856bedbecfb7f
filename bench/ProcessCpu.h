// The CPU time a process has used, for benchmarks that weigh another process's load.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

// CPU time of all threads of a process in nanoseconds, from the scheduler's own counters (the
// tick-based counters of /proc/PID/stat are 10 ms coarse).
inline int64_t cpuNs(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks)
    return 0;
  int64_t total = 0;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.')
      continue;
    FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (!f)
      continue;
    long long ns = 0;
    if (fscanf(f, "%lld", &ns) == 1)
      total += ns;
    fclose(f);
  }
  closedir(tasks);
  return total;
}

} // namespace bench
