#include "base/os/unix/Subreaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/os/unix/ProcessMonitor.h"
#include "base/plat/Exception.h"

namespace os {

bool parseProcStat(const char* text, int* ppid, int* pgid, bool* ended) {
  // The command name in parentheses may itself hold blanks and parentheses.
  const char* close = strrchr(text, ')');
  char state;
  int threads = 1;
  // The number of threads is the 20th field, the 17th after the state.
  if (!close ||
      sscanf(close + 1, " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %d",
             &state, ppid, pgid, &threads) < 3)
    return false;
  // A process whose main thread has ended shows as a zombie while its other threads run; the
  // count of threads still holds the ended main thread.
  *ended = state == 'X' || state == 'x' || (state == 'Z' && threads <= 1);
  return true;
}

bool procShowsOwnPids() {
  char self[16] = {};
  if (readlink("/proc/self", self, sizeof(self) - 1) <= 0 || atol(self) != getpid())
    return false;
  // The same number by chance in an outer namespace: there NSpid also gives the pids of the
  // namespaces below, down to this process's own.
  FILE* status = fopen("/proc/self/status", "re");
  if (!status)
    return false;
  bool own = true;
  char line[256];
  while (fgets(line, sizeof(line), status)) {
    if (strncmp(line, "NSpid:", 6) == 0) {
      char* end = nullptr;
      own = strtol(line + 6, &end, 10) == getpid() && strspn(end, " \t\n") == strlen(end);
      break;
    }
  }
  fclose(status);
  return own;
}

std::vector<ProcStat> listProcesses() {
  std::vector<ProcStat> processes;
  // A /proc of another pid namespace numbers other processes.
  if (!procShowsOwnPids())
    return processes;
  DIR* proc = opendir("/proc");
  if (!proc)
    return processes;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end || pid <= 0 || pid > INT_MAX)
      continue;
    ProcStat stat;
    if (readProcStat(static_cast<int>(pid), &stat))
      processes.push_back(stat);
  }
  closedir(proc);
  return processes;
}

bool readProcStat(int pid, ProcStat* stat) {
  char path[32];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[1024];
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0)
    return false;
  text[n] = '\0';
  *stat = {pid, 0, 0, false};
  return parseProcStat(text, &stat->ppid, &stat->pgid, &stat->ended);
}

bool isChild(int pid, bool* ended) {
  siginfo_t info = {};
  int result;
  do {
    result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  *ended = result == 0 && info.si_pid == pid;
  return result == 0;
}

int peekEndedChild() {
  siginfo_t info = {};
  int result;
  do {
    result = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result < 0)
    return -1;
  return info.si_pid;
}

Subreaper::Subreaper(Owned owned_) : owned(std::move(owned_)) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    throw plat::SystemException("prctl", errno);
  SignalHandler::instance()->setCallback(SIGCHLD, this, true);
}

Subreaper::~Subreaper() {
  SignalHandler::instance()->setCallback(SIGCHLD, this, false);
}

void Subreaper::reapEnded() {
  for (;;) {
    int pid = peekEndedChild();
    if (pid <= 0 || owned(pid) || !reap(pid))
      return;
  }
}

bool Subreaper::reap(int pid) {
  int raw = 0;
  pid_t result;
  do {
    result = waitpid(pid, &raw, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result <= 0)
    return false;
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
    logChildExit(static_cast<unsigned long>(pid), "<adopted>", raw);
  return true;
}

void Subreaper::signalReceived(int) {
  reapEnded();
}

} // namespace os
