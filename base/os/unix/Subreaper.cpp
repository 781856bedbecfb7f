#include "base/os/unix/Subreaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/os/unix/ProcessMonitor.h"
#include "base/plat/Exception.h"

namespace os {

namespace {

// Calls visit(pid, ppid, pgid, ended) for every process whose stat could be read.
template <typename Visit>
void forEachProcess(Visit visit) {
  DIR* proc = opendir("/proc");
  if (!proc)
    return;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end || pid <= 0)
      continue;
    char path[32];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    char text[1024];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    int ppid, pgid;
    bool ended;
    if (n <= 0)
      continue;
    text[n] = '\0';
    if (parseProcStat(text, &ppid, &pgid, &ended))
      visit(static_cast<int>(pid), ppid, pgid, ended);
  }
  closedir(proc);
}

} // namespace

bool parseProcStat(const char* text, int* ppid, int* pgid, bool* ended) {
  // The command name in parentheses may itself hold blanks and parentheses.
  const char* close = strrchr(text, ')');
  char state;
  if (!close || sscanf(close + 1, " %c %d %d", &state, ppid, pgid) != 3)
    return false;
  *ended = state == 'Z' || state == 'X' || state == 'x';
  return true;
}

std::vector<int> childPids() {
  std::vector<int> children;
  const int self = getpid();
  forEachProcess([&](int pid, int ppid, int, bool) {
    if (ppid == self)
      children.push_back(pid);
  });
  return children;
}

bool groupHasRunningMember(int pgid, int except) {
  bool found = false;
  forEachProcess([&](int pid, int, int group, bool ended) {
    if (group == pgid && pid != except && !ended)
      found = true;
  });
  return found;
}

Subreaper::Subreaper(Owned owned_) : owned(std::move(owned_)) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    throw plat::SystemException("prctl", errno);
  SignalHandler::instance()->setCallback(SIGCHLD, this, true);
}

Subreaper::~Subreaper() {
  SignalHandler::instance()->setCallback(SIGCHLD, this, false);
}

std::vector<int> Subreaper::reap() {
  std::vector<int> running;
  for (int pid : childPids()) {
    if (owned(pid))
      continue;
    int raw = 0;
    pid_t result;
    do {
      result = waitpid(pid, &raw, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0)
      running.push_back(pid);
    else if (result > 0 && (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0))
      logChildExit(static_cast<unsigned long>(pid), "<adopted>", raw);
  }
  return running;
}

void Subreaper::signalReceived(int) {
  reap();
}

} // namespace os
