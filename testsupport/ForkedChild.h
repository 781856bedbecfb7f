// Runs a piece of a test in a forked child, for behaviour that changes process-wide state
// (signal actions, resource limits, one-time initialisation) or ends the process.
#pragma once

#include <sys/types.h>

#include <functional>

namespace testsupport {

struct ChildEnd {
  bool exited = false;  // ended through exit; code holds the status
  int code = -1;
  int signal = 0;       // killed by this signal
};

// Forks, runs body in the child and ends the child with _exit(body's result); an exception
// escaping body ends it with 99. The child is killed by SIGALRM after 120 s unless body sets
// its own alarm. Waits for the child.
ChildEnd runInChild(const std::function<int()>& body);
// As runInChild, with the child's real, effective and saved uid and gid switched first (the
// child ends with 126 when that fails). Tests run as root and use this to meet permission checks.
ChildEnd runAsUser(uid_t uid, gid_t gid, const std::function<int()>& body);

// An account id that owns no file on the machine.
constexpr uid_t unusedUid = 54321;

} // namespace testsupport
