// A stand-in server core for the daemon's tests. It appends "<pid> <arguments>" to the file that
// QIV_STUBCORE_LOG names, then behaves as QIV_STUBCORE_MODE says: "exit:N" ends with N at once,
// "crash" dies of SIGSEGV, "ignoreterm" runs on through SIGTERM, "helper" starts a helper that
// sleeps for a minute, notes it as "<helper pid> helper" and ends with 0 ("helper+run": then runs
// on as below), anything else runs until SIGTERM, which it notes as "<pid> term". It also notes
// "<pid> fds" and the descriptors it inherited. None of them runs longer than a minute.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void note(const std::string& line) {
  const char* log = getenv("QIV_STUBCORE_LOG");
  if (!log)
    return;
  if (FILE* f = fopen(log, "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

volatile sig_atomic_t terminated = 0;

void onTerm(int) {
  terminated = 1;
}

} // namespace

int main(int argc, char** argv) {
  std::string line = std::to_string(getpid());
  for (int i = 1; i < argc; ++i)
    line += std::string(" ") + argv[i];
  note(line);
  std::string fds = std::to_string(getpid()) + " fds";
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir))
        fds += std::string(" ") + entry->d_name;
    }
    closedir(dir);
  }
  note(fds);
  const char* mode = getenv("QIV_STUBCORE_MODE");
  std::string m = mode ? mode : "";
  if (m.rfind("exit:", 0) == 0)
    return atoi(m.c_str() + 5);
  if (m == "crash")
    raise(SIGSEGV);
  if (m == "helper" || m == "helper+run") {
    pid_t helper = fork();
    if (helper == 0) {
      sleep(60);
      _exit(0);
    }
    note(std::to_string(helper) + " helper");
    if (m == "helper")
      return 0;
  }
  if (m == "ignoreterm")
    signal(SIGTERM, SIG_IGN);
  else
    signal(SIGTERM, onTerm);
  for (int i = 0; i < 600 && !terminated; ++i)
    usleep(100000);
  if (terminated)
    note(std::to_string(getpid()) + " term");
  return 0;
}
