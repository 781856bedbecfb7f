/*
 * Forks children for tests in two ways. The one-shot functions all pass through startChild and
 * waitChild, adding an account switch or a redirected stdout by wrapping the body. BackgroundChild
 * instead uses two pipes: one carries the setup's text to the parent, and the other keeps the
 * child blocked until the parent closes its end.
 */
#include "testsupport/ForkedChild.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

ChildEnd runInChild(const std::function<int()>& body) {
  return waitChild(startChild(body));
}

pid_t startChild(const std::function<int()>& body) {
  // Output still buffered here would be copied into the child and could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return pid;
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
  return pid;
}

ChildEnd waitChild(pid_t pid) {
  // Passing -1 on to waitpid would wait for an arbitrary child.
  if (pid < 0)
    return {};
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

ChildEnd runCapturingStdout(const std::function<int()>& body, std::string& output, uid_t uid) {
  // An unlinked file: the child writes whatever its user, and parent and child share the offset.
  FILE* file = tmpfile();
  if (!file) {
    perror("tmpfile");
    return {};
  }
  auto withStdout = [&] {
    fflush(stdout);
    // Flushing before this keeps earlier output out of the file; the flush after body is needed
    // because _exit leaves stdio buffers unwritten.
    dup2(fileno(file), 1);
    int code = body();
    fflush(stdout);
    return code;
  };
  ChildEnd end = uid != 0 ? runAsUser(uid, uid, withStdout) : runInChild(withStdout);
  output.clear();
  // The child's writes moved the shared offset to the end.
  rewind(file);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
    output.append(buf, n);
  fclose(file);
  return end;
}

BackgroundChild::BackgroundChild(const std::function<std::string()>& setup) {
  int report[2], hold[2];
  if (pipe(report) != 0 || pipe(hold) != 0) {
    perror("pipe");
    return;
  }
  fflush(nullptr);
  pid = fork();
  if (pid == 0) {
    close(report[0]);
    // If the child kept this write end, its read below would never see end of file.
    close(hold[1]);
    std::string text = "!";
    try {
      text = setup();
    } catch (...) {
    }
    ssize_t ignored = write(report[1], text.data(), text.size());
    (void)ignored;
    close(report[1]);
    char byte;
    while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  // The read loop ends when no write end is left open, so the parent's copy must go first. After a
  // failed fork it ends at once with an empty result.
  close(report[1]);
  close(hold[0]);
  release = hold[1];
  char buf[256];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof(buf))) != 0) {
    if (n > 0)
      result.append(buf, n);
    else if (errno != EINTR)
      break;
  }
  close(report[0]);
}

BackgroundChild::~BackgroundChild() {
  reap();
}

void BackgroundChild::kill() {
  // After reap pid is -1, which ::kill would take as nearly every process.
  if (pid > 0)
    ::kill(pid, SIGKILL);
  reap();
}

void BackgroundChild::reap() {
  // Closing the pipe is what lets the child exit, so it has to come before waitpid.
  if (release >= 0)
    close(release);
  release = -1;
  if (pid > 0)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  pid = -1;
}

std::function<std::string()> readLockAs(const std::string& path, uid_t uid) {
  return [path, uid] {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
      return std::string("no uid");
    // The descriptor stays open because closing it would drop the lock. A zero l_len reaches to
    // the end of the file, however it grows.
    int f = open(path.c_str(), O_RDONLY);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return std::string(f >= 0 && fcntl(f, F_SETLK, &lock) == 0 ? "locked" : "not locked");
  };
}

} // namespace testsupport
