#include "testsupport/ForkedChild.h"

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

ChildEnd runInChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return {};
  }
  if (pid == 0) {
    alarm(120);  // a child that hangs ends instead of hanging the test program
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

ChildEnd runAsUser(uid_t uid, gid_t gid, const std::function<int()>& body) {
  return runInChild([&] {
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
      return 126;
    return body();
  });
}

} // namespace testsupport
