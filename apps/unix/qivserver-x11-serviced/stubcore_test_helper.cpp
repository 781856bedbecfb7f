// A stand-in server core for the daemon's tests. It appends "<pid> <arguments>" to the file that
// QIV_STUBCORE_LOG names, then "<pid> fds" and the descriptors it inherited, and "<pid> signals"
// with the SigBlk and SigIgn masks it started with, and "<pid> file <uid>" with the owner of its
// program file. Then it does what the words of
// QIV_STUBCORE_MODE, joined by '+', say:
//   "helper"             starts a helper in its group that sleeps for a minute;
//   "deafhelper"         the same, ignoring SIGTERM;
//   "orphan"             a helper through a double fork, in a session of its own;
//   "deaforphan"         the same, ignoring SIGTERM;
//   "leavegroup:helper"  a helper in a group of its own, and the core joins that group;
//   "chain:N"            a chain of N helpers, each the child of the one before, in a session of
//                        its own and ignoring SIGTERM;
//   "threadchain:N"      the same, but each helper, once set up, ends its main thread and runs on
//                        in another (which /proc shows as a zombie), which forks the next and
//                        takes SIGTERM, noting "<pid> term" and running on;
//   "flee", "deafflee"   a helper in a session of its own that forks a new generation and ends
//                        every millisecond (the deaf one's generations ignore SIGTERM);
//   "forkbomb:N:UID"     a helper of uid UID, held to N processes of that uid by RLIMIT_NPROC,
//                        that forks without pause: a chain, each in a session of its own and
//                        ignoring SIGTERM, whose newest member forks the next as soon as the limit
//                        lets it (trying every 0.1 ms), so that it grows at its end as fast as it
//                        is ended from its top; at nice -20, which only its newest member uses;
//   "stuck:N:DIR"        N helpers, each in a session of its own and ignoring SIGTERM, that look up
//                        DIR/mnt/<their pid> again and again: on the test's file system there,
//                        which notes each lookup it holds back as a line "<name>" in DIR/held, each
//                        waits in the kernel until the test answers; the core goes on once all N
//                        are held;
//   "grouporphans:N:DIR" N orphans, each deaf to SIGTERM and left alone in the process group of
//                        a leader that has ended ("<pid> orphan <group>"); once DIR/leave exists
//                        each leaves that group and session for a session of its own, freeing
//                        the group's number, and notes "<pid> left <group>";
//   "termorphans:N:DIR"  the same, but each leaves as its first SIGTERM comes, and then writes
//                        the freed number as a line to the FIFO DIR/freed before it notes; until
//                        then at a real-time priority where it may, so that on a CPU it shares
//                        with the daemon it leaves before the daemon's next call;
//   "stopper"            a helper in a session of its own that, as soon as the core's parent sends
//                        it SIGTERM, stops that parent with SIGSTOP and notes "<pid> stopped";
//                        otherwise deaf to SIGTERM, and at a real-time priority where it may, so
//                        that the stop comes at once;
//   "leavegroup:daemon"  the core joins its parent's process group;
//   "joingroup:G"        a helper in the core's group, and then the core, each try to join
//                        process group G and note "<pid> join " and "done" or the error text;
//   "exit:N"             ends with N; "crash" dies of SIGSEGV;
//   "ignoreterm"         runs on through SIGTERM;
//   "run"                runs until SIGTERM (also when no word says otherwise).
// Every helper notes "<helper pid> helper" once set up (a fleeing one only its first generation);
// with a helper and without "run" the core ends with 0. Once set up the core notes "<pid> ready";
// on SIGTERM it notes "<pid> term". None of them runs longer than a minute.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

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

std::string self() {
  return std::to_string(getpid());
}

volatile sig_atomic_t terminated = 0;

void onTerm(int) {
  terminated = 1;
}

// "<SigBlk> <SigIgn>" of /proc/self/status.
std::string signalMasks() {
  std::ifstream status("/proc/self/status");
  std::string blocked, ignored;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name, value;
    fields >> name >> value;
    if (name == "SigBlk:")
      blocked = value;
    else if (name == "SigIgn:")
      ignored = value;
  }
  return blocked + " " + ignored;
}

// Waits for a helper to write its byte, or to close the pipe, once it is set up.
void waitForByte(int fd) {
  char byte;
  while (read(fd, &byte, 1) < 0) {
  }
}

// Forks a helper set up as the words say, which notes itself and tells the core through a pipe;
// returns its pid (or the pid of the first fork of an orphan, already reaped).
pid_t startHelper(bool deaf, bool ownGroup, bool orphan) {
  int ready[2];
  if (pipe(ready) != 0)
    _exit(120);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (orphan) {
      setsid();
      if (fork() != 0)
        _exit(0);
    }
    if (ownGroup)
      setpgid(0, 0);
    if (deaf)
      signal(SIGTERM, SIG_IGN);
    note(self() + " helper");
    close(ready[1]);
    sleep(60);
    _exit(0);
  }
  if (ownGroup)
    setpgid(pid, pid);
  close(ready[1]);
  waitForByte(ready[0]);
  close(ready[0]);
  if (orphan)
    waitpid(pid, nullptr, 0);
  return pid;
}

// Forks a helper that runs body with the write end of a pipe, and returns its pid once it has
// written a byte to it or closed it (body never returns).
pid_t forkAndWaitUntilReady(const std::function<void(int readyFd)>& body) {
  int ready[2];
  if (pipe(ready) != 0)
    _exit(120);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    body(ready[1]);
  }
  close(ready[1]);
  waitForByte(ready[0]);
  close(ready[0]);
  return pid;
}

void startChain(int depth) {
  forkAndWaitUntilReady([depth](int readyFd) {
    for (int level = 1;; ++level) {
      setsid();
      signal(SIGTERM, SIG_IGN);
      note(self() + " helper");
      if (level == depth) {
        (void)!write(readyFd, "", 1);
        break;
      }
      if (fork() != 0)
        break;
    }
    close(readyFd);
    sleep(60);
    _exit(0);
  });
}

// One level of a "threadchain" and, from another thread once its main thread has ended, the
// levels below it.
[[noreturn]] void threadChainLevel(int level, int depth, int readyFd) {
  setsid();
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  note(self() + " helper");
  std::thread([=] {
    if (level == depth)
      (void)!write(readyFd, "", 1);
    else if (fork() == 0)
      threadChainLevel(level + 1, depth, readyFd);
    close(readyFd);
    for (time_t end = time(nullptr) + 60; time(nullptr) < end;) {
      const timespec second = {1, 0};
      if (sigtimedwait(&term, nullptr, &second) == SIGTERM)
        note(self() + " term");
    }
    _exit(0);
  }).detach();
  // This thread alone, unwinding nothing.
  syscall(SYS_exit, 0);
  for (;;)
    pause();
}

// Each orphan leaves its group once DIR/leave exists, or, onTerm, as its first SIGTERM comes.
void startGroupOrphans(int count, const std::string& dir, bool onTerm) {
  for (int i = 0; i < count; ++i) {
    pid_t leader = fork();
    if (leader == 0) {
      setsid();
      const std::string group = self();
      forkAndWaitUntilReady([&dir, &group, onTerm](int readyFd) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        if (onTerm) {
          sigprocmask(SIG_BLOCK, &term, nullptr);
          const sched_param priority = {1};
          sched_setscheduler(0, SCHED_FIFO, &priority);
        } else {
          signal(SIGTERM, SIG_IGN);
        }
        note(self() + " orphan " + group);
        close(readyFd);
        const std::string leave = dir + "/leave";
        const time_t end = time(nullptr) + 60;
        while (time(nullptr) < end) {
          const timespec second = {1, 0};
          if (onTerm ? sigtimedwait(&term, nullptr, &second) == SIGTERM
                     : access(leave.c_str(), F_OK) == 0)
            break;
          if (!onTerm)
            usleep(10000);
        }
        setsid();
        if (onTerm) {
          const int freed = open((dir + "/freed").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          const std::string line = group + "\n";
          if (freed >= 0)
            (void)!write(freed, line.data(), line.size());
          close(freed);
          // Left: from here on it waits for the CPU as any process does, on any CPU.
          const sched_param normal = {0};
          sched_setscheduler(0, SCHED_OTHER, &normal);
          cpu_set_t any;
          CPU_ZERO(&any);
          for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            CPU_SET(cpu, &any);
          sched_setaffinity(0, sizeof(any), &any);
        }
        note(self() + " left " + group);
        while (time(nullptr) < end)
          sleep(1);
        _exit(0);
      });
      _exit(0);
    }
    waitpid(leader, nullptr, 0);
  }
}

void startStopper() {
  const pid_t parent = getppid();
  forkAndWaitUntilReady([parent](int readyFd) {
    setsid();
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    const sched_param priority = {1};
    sched_setscheduler(0, SCHED_FIFO, &priority);
    note(self() + " helper");
    close(readyFd);
    bool stopped = false;
    for (time_t end = time(nullptr) + 60; time(nullptr) < end;) {
      const timespec second = {1, 0};
      siginfo_t info;
      if (sigtimedwait(&term, &info, &second) == SIGTERM && !stopped && info.si_pid == parent) {
        stopped = kill(parent, SIGSTOP) == 0;
        note(self() + (stopped ? " stopped" : " stop failed"));
      }
    }
    _exit(0);
  });
}

void startStuck(int count, const std::string& dir) {
  std::set<std::string> helpers;
  for (int i = 0; i < count; ++i) {
    pid_t pid = forkAndWaitUntilReady([&dir](int readyFd) {
      setsid();
      signal(SIGTERM, SIG_IGN);
      note(self() + " helper");
      close(readyFd);
      const std::string path = dir + "/mnt/" + self();
      for (time_t end = time(nullptr) + 60; time(nullptr) < end;) {
        struct stat st;
        stat(path.c_str(), &st);
        usleep(10000);
      }
      _exit(0);
    });
    helpers.insert(std::to_string(pid));
  }
  for (time_t end = time(nullptr) + 60; time(nullptr) < end; usleep(10000)) {
    std::ifstream held(dir + "/held");
    std::set<std::string> left = helpers;
    for (std::string name; std::getline(held, name);)
      left.erase(name);
    if (left.empty())
      return;
  }
  _exit(122);
}

void noteJoin(pid_t group) {
  note(self() + " join " + (setpgid(0, group) == 0 ? "done" : strerror(errno)));
}

void startJoining(pid_t group) {
  forkAndWaitUntilReady([group](int readyFd) {
    note(self() + " helper");
    noteJoin(group);
    close(readyFd);
    sleep(60);
    _exit(0);
  });
  noteJoin(group);
}

void startFleeing(bool deaf) {
  forkAndWaitUntilReady([deaf](int readyFd) {
    setsid();
    if (deaf)
      signal(SIGTERM, SIG_IGN);
    note(self() + " helper");
    close(readyFd);
    for (time_t end = time(nullptr) + 60; time(nullptr) < end;) {
      usleep(1000);
      if (fork() > 0)
        _exit(0);
    }
    _exit(0);
  });
}

void startForkBomb(int limit, uid_t uid) {
  forkAndWaitUntilReady([limit, uid](int readyFd) {
    setsid();
    signal(SIGTERM, SIG_IGN);
    note(self() + " helper");
    const rlimit processes = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (uid == 0 || setpriority(PRIO_PROCESS, 0, -20) != 0 ||
        setrlimit(RLIMIT_NPROC, &processes) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(121);
    close(readyFd);
    const time_t end = time(nullptr) + 60;
    for (time_t now = time(nullptr); now < end; now = time(nullptr)) {
      pid_t pid = fork();
      if (pid == 0) {
        setsid();
      } else if (pid > 0) {
        sleep(static_cast<unsigned>(end - now));
        break;
      } else {
        usleep(100);
      }
    }
    _exit(0);
  });
}

} // namespace

int main(int argc, char** argv) {
  std::string line = self();
  for (int i = 1; i < argc; ++i)
    line += std::string(" ") + argv[i];
  note(line);
  std::string fds = self() + " fds";
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir))
        fds += std::string(" ") + entry->d_name;
    }
    closedir(dir);
  }
  note(fds);
  note(self() + " signals " + signalMasks());
  struct stat program;
  note(self() + " file " +
       (stat("/proc/self/exe", &program) == 0 ? std::to_string(program.st_uid) : "?"));

  std::set<std::string> words;
  const char* mode = getenv("QIV_STUBCORE_MODE");
  std::istringstream modeText(mode ? mode : "");
  for (std::string word; std::getline(modeText, word, '+');)
    words.insert(word);
  auto has = [&](const char* word) { return words.count(word) != 0; };

  bool helpers = false;
  for (const char* word : {"helper", "deafhelper", "orphan", "deaforphan", "leavegroup:helper"}) {
    if (!has(word))
      continue;
    helpers = true;
    pid_t helper =
        startHelper(!strcmp(word, "deafhelper") || !strcmp(word, "deaforphan"),
                    !strcmp(word, "leavegroup:helper"), strstr(word, "orphan") != nullptr);
    if (!strcmp(word, "leavegroup:helper"))
      setpgid(0, helper);
  }
  for (const std::string& word : words) {
    if (word.rfind("chain:", 0) == 0) {
      helpers = true;
      startChain(atoi(word.c_str() + 6));
    } else if (word.rfind("threadchain:", 0) == 0) {
      helpers = true;
      const int depth = atoi(word.c_str() + 12);
      forkAndWaitUntilReady([depth](int readyFd) { threadChainLevel(1, depth, readyFd); });
    } else if (word.rfind("stuck:", 0) == 0) {
      helpers = true;
      const char* folder = strchr(word.c_str() + 6, ':');
      startStuck(atoi(word.c_str() + 6), folder ? folder + 1 : ".");
    } else if (word.rfind("grouporphans:", 0) == 0 || word.rfind("termorphans:", 0) == 0) {
      helpers = true;
      const char* count = strchr(word.c_str(), ':') + 1;
      const char* folder = strchr(count, ':');
      startGroupOrphans(atoi(count), folder ? folder + 1 : ".", word[0] == 't');
    } else if (word == "stopper") {
      helpers = true;
      startStopper();
    } else if (word.rfind("forkbomb:", 0) == 0) {
      helpers = true;
      const char* uid = strchr(word.c_str() + 9, ':');
      startForkBomb(atoi(word.c_str() + 9), uid ? atoi(uid + 1) : 0);
    }
  }
  for (const std::string& word : words) {
    if (word.rfind("joingroup:", 0) == 0) {
      helpers = true;
      startJoining(atoi(word.c_str() + 10));
    }
  }
  for (const char* word : {"flee", "deafflee"}) {
    if (has(word)) {
      helpers = true;
      startFleeing(!strcmp(word, "deafflee"));
    }
  }
  if (has("leavegroup:daemon"))
    setpgid(0, getpgid(getppid()));

  for (const std::string& word : words) {
    if (word.rfind("exit:", 0) == 0)
      return atoi(word.c_str() + 5);
  }
  if (has("crash"))
    raise(SIGSEGV);
  if (has("ignoreterm"))
    signal(SIGTERM, SIG_IGN);
  else
    signal(SIGTERM, onTerm);
  note(self() + " ready");
  if (helpers && !has("run"))
    return 0;
  for (int i = 0; i < 600 && !terminated; ++i)
    usleep(100000);
  if (terminated)
    note(self() + " term");
  return 0;
}
