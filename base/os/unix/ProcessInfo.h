// What Linux publishes about one process under /proc/<pid>/: its ids, command line and
// environment. Best effort: a process that vanishes or cannot be read keeps unknown (-1) ids or
// empty lists, and the reason is logged, never thrown.
#pragma once

#include <map>
#include <vector>

#include "base/plat/String.h"
#include "base/plat/strutil.h"

namespace os {

class ProcessInfo {
public:
  // With pid 0 or more, reads the ids from /proc/<pid>/status.
  explicit ProcessInfo(int pid = -1);

  // Whether all six ids are known.
  bool known() const;
  // Reads the environment, when env is empty and the ids are known: at most 1024 names of
  // entries of at most 8192 bytes; a later entry replaces an earlier value of the same name.
  void readEnviron();
  // Reads the command line, when cmdLine is empty and the ids are known: at most 1024 strings.
  void readCmdLine();
  // The number of the virtual console the process runs on (/dev/ttyN), else 0.
  int vtNumber() const;

  // The parsers of the /proc texts, for fixture texts in tests: the ids of a status text (those
  // whose lines cannot be parsed stay as they are), and the console number of a stat text.
  void parseStatus(const char* text);
  static int vtNumberOfStat(const char* text);

  int pid = -1;
  int ppid = -1;
  int euid = -1;
  int uid = -1;
  int egid = -1;
  int gid = -1;
  std::vector<plat::String> cmdLine;
  std::map<plat::String, plat::String, plat::StringLess> env;
};

} // namespace os
