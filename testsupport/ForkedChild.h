// Runs a piece of a test in a forked child, for behaviour that changes process-wide state
// (signal actions, resource limits, one-time initialisation) or ends the process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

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
// As runInChild, without waiting: returns the child's pid at once (-1 when fork failed).
pid_t startChild(const std::function<int()>& body);
// Waits for a child made by startChild.
ChildEnd waitChild(pid_t pid);
// As runInChild, with the child's real, effective and saved uid and gid switched first (the
// child ends with 126 when that fails). Tests run as root and use this to meet permission checks.
ChildEnd runAsUser(uid_t uid, gid_t gid, const std::function<int()>& body);

// A child that runs setup, hands its result text to the parent, then stays alive until the
// object ends it: for tests that need another live process holding something.
class BackgroundChild {
public:
  // Returns once setup has finished in the child; an exception in setup gives the text "!".
  explicit BackgroundChild(const std::function<std::string()>& setup);
  // Lets the child exit normally and waits for it.
  ~BackgroundChild();
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  // Kills the child with SIGKILL, so that nothing of it is cleaned up, and waits for it.
  void kill();

  pid_t pid = -1;
  std::string result;

private:
  void reap();
  int release = -1;  // the write end of the pipe the child waits on
};

// A setup for BackgroundChild: as account uid (group uid too), holds a read lock on the whole
// file at path; the result is "locked" once it does.
std::function<std::string()> readLockAs(const std::string& path, uid_t uid);

// As runInChild, or as runAsUser with uid and gid when uid is not 0, with the child's standard
// output (flushed after body) kept in output.
ChildEnd runCapturingStdout(const std::function<int()>& body, std::string& output, uid_t uid = 0);

// An account id that owns no file on the machine.
constexpr uid_t unusedUid = 54321;

} // namespace testsupport
