/*
 * Starts a child process with chosen descriptors, environment and user, and reports a failed start
 * to the caller as an exception. The redirect and pipe methods fill two tables: childDup maps
 * child numbers to descriptors the launcher owns, and closeInChild lists the caller's ends. launch
 * turns tables and configuration into a ChildPlan and forks; the child enters runChild, which
 * rearranges descriptors and calls execve. Errors in the child travel back through ExecErrorPipe:
 * reportExecError writes a record and check throws it, while a pipe closed without a record is
 * taken as success. Each object can launch once.
 */
#include "base/os/unix/LaunchProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/os/unix/SignalHandler.h"
#include "base/os/unix/SocketUtil.h"
#include "base/os/unix/getElevateProg.h"
#include "base/plat/Assertion.h"
#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/cmdLine.h"
#include "base/plat/file.h"
#include "base/plat/numbers.h"
#include "base/plat/pathname.h"
#include "base/plat/unix/osutil.h"
#include "base/rdr/Exceptions.h"

extern char** environ;

namespace os {

namespace {

plat::LogSrc vlog("LaunchProcess");

bool isAbsolutePath(const plat::String& path) {
  return !path.isNull() && plat::isAbsolutePath(path.get());
}

// Reads an exec-error record: a complete one is thrown, a closed pipe returns.
void checkExecErrorRecord(rdr::InStream& in) {
  uint32_t error;
  plat::String text;
  try {
    error = in.readU32();
    text = in.readShortString(true);
  } catch (rdr::EndOfStream&) {
    return;
  } catch (plat::Exception& e) {
    vlog.error("%s", e.message);
    return;
  }
  throw plat::SystemException(text.str(), static_cast<int>(error));
}

// Keeps the dispatcher's signals blocked until the scope ends.
struct BlockedSignals {
  BlockedSignals() { blocker.block(*SignalHandler::instance()); }
  ~BlockedSignals() { blocker.restore(); }
  SignalBlocker blocker;
};

struct FdPair {
  int child;
  int parent;
};

// Everything the child needs, prepared before fork so that the child only makes system calls.
struct ChildPlan {
  std::vector<int> closeFirst;
  std::vector<FdPair> pairs;
  int maxFd = 0;
  // The child numbers of 3 and above, ascending, with room for the error pipe's number.
  std::vector<int> keep;
  int closeFrom = -1;
  // Points into the strings of cfg.args, and envp into launch's envStrings, so both must stay
  // unchanged until the fork.
  std::vector<char*> argv;
  std::vector<char*> envp;
  plat::String execError;
};

bool isFdOpen(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0;
}

// Closes fd and every descriptor from max(fd, 1), sparing the sorted numbers keep[0..n).
void closeFromSparing(int fd, const int* keep, size_t n) {
  // Example: fd 3 with keep 5, 7 closes 3 and 4, then 6, and leaves everything from 8 on to
  // closeFrom.
  int next = fd;
  for (size_t i = 0; i < n; ++i) {
    if (keep[i] < next)
      continue;
    for (int c = next; c < keep[i]; ++c)
      close(c);
    next = keep[i] + 1;
  }
  closeFrom(next);
}

[[noreturn]] void runChild(LaunchProcess& launcher, SignalBlocker& blocker, ChildPlan& plan,
                           int errorFd) {
  // Handlers are reset while signals are still blocked, so that a pending signal cannot run one of
  // the parent's handlers in the child.
  blocker.resetHandlers();
  blocker.restore();
  for (int fd : plan.closeFirst)
    close(fd);

  // A parent descriptor (or the error pipe) sitting on a number that another descriptor is to
  // take moves to a free number above every number in use.
  int freeFd = plan.maxFd + 1;
  // Example: child 1 from parent 2 and child 2 from parent 1, with maxFd 8 and with 9 and 10 free:
  // the parents move to 9 and 10, so dup2 onto 1 no longer destroys the source for 2. A pair whose
  // two numbers are equal is not overwritten and stays.
  auto moveAside = [&](int& fd) {
    for (const FdPair& p : plan.pairs) {
      if (p.parent == p.child || p.child != fd)
        continue;
      while (isFdOpen(freeFd))
        ++freeFd;
      if (!tryDup2NonInheritable(fd, freeFd))
        reportExecError(&errorFd, errno, "dup2");
      fd = freeFd++;
      return;
    }
  };
  // The moves come before the first dup2 below, which could otherwise overwrite a descriptor still
  // needed as a source or for error reports.
  moveAside(errorFd);
  for (FdPair& q : plan.pairs)
    moveAside(q.parent);

  for (const FdPair& p : plan.pairs) {
    if (p.parent != p.child && !tryDup2NonInheritable(p.parent, p.child))
      reportExecError(&errorFd, errno, "dup2");
  }
  // Runs after the dup2 calls, because one parent descriptor may serve several children. A number
  // that is also a child's now belongs to the program and must stay open.
  for (const FdPair& p : plan.pairs) {
    if (p.parent == p.child)
      continue;
    bool alsoAChild = std::any_of(plan.pairs.begin(), plan.pairs.end(),
                                  [&](const FdPair& o) { return o.child == p.parent; });
    if (!alsoAChild)
      close(p.parent);
  }
  // The copies were made close-on-exec and an equal pair was not copied at all, so each child
  // descriptor is made inheritable here.
  for (const FdPair& p : plan.pairs) {
    if (!trySetInheritable(p.child, true, false))
      reportExecError(&errorFd, errno, "fcntl");
  }

  // Nothing of the parent's beyond what was mapped reaches the program; the error pipe stays
  // open (close-on-exec) so that every later failure is still reported.
  auto pos = std::lower_bound(plan.keep.begin(), plan.keep.end() - 1, errorFd);
  // Shifts the larger numbers into the spare last slot: keep 3, 7, -1 with errorFd 5 becomes 3, 5,
  // 7, sorted as closeFromSparing needs.
  std::copy_backward(pos, plan.keep.end() - 1, plan.keep.end());
  *pos = errorFd;
  closeFromSparing(3, plan.keep.data(), plan.keep.size());
  if (plan.closeFrom >= 0)
    closeFromSparing(plan.closeFrom, &errorFd, 1);

  if (launcher.preExec) {
    try {
      launcher.preExec->preExec(launcher, &errorFd);
    } catch (plat::SystemException& e) {
      reportExecError(&errorFd, e.errorCode, e.message);
    } catch (plat::Exception& e) {
      reportExecError(&errorFd, 0, e.message);
    } catch (...) {
      reportExecError(&errorFd, 0, "preExec");
    }
  }
  // argv ends in a null pointer even without arguments, so a size of 1 means that there is no
  // program to execute and the child exits with 0 after preExec.
  if (plan.argv.size() > 1) {
    restoreSocketDefaults(true);
    execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    reportExecError(&errorFd, errno, plan.execError.get());
  }
  _exit(0);
}

// Closes the parent descriptors meant for the child (each once) and empties both tables.
void releaseChildFds(LaunchProcess& launcher) {
  // A set, because several child numbers may share one parent descriptor, and closing a number
  // twice could hit one that was reused in between.
  std::set<int> parents;
  for (const auto& entry : launcher.childDup)
    parents.insert(entry.second);
  for (int fd : parents)
    close(fd);
  launcher.childDup.clear();
  launcher.closeInChild.clear();
}

} // namespace

LaunchProcess::PreExecCallback::~PreExecCallback() = default;

LaunchProcess::LaunchProcess(const Config& cfg_) : cfg(cfg_) {}

LaunchProcess::~LaunchProcess() {
  if (cfg.dl == 1 && child.pid != -1) {
    detachPid(child.pid);
    child.pid = -1;
  }
  releaseChildFds(*this);
}

// Takes parentFd over: it is closed on replacement, after the fork or in the destructor.
void LaunchProcess::redirect(int childFd, int parentFd) {
  auto it = childDup.find(childFd);
  if (it != childDup.end() && it->second != parentFd) {
    // The replaced descriptor belonged to the launcher; keep it only while another entry uses it.
    int old = it->second;
    it->second = parentFd;
    if (std::none_of(childDup.begin(), childDup.end(),
                     [old](const std::pair<const int, int>& e) { return e.second == old; }))
      close(old);
    return;
  }
  childDup[childFd] = parentFd;
}

void LaunchProcess::redirectToFile(bool readOnly, int childFd, const char* path, bool append) {
  int flags = readOnly ? O_RDONLY : O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  redirect(childFd, plat::fileOpenFd(path, flags, 0600));
}

void LaunchProcess::redirectDup2(int fromChildFd, int toChildFd) {
  auto i = childDup.find(fromChildFd);
  PLAT_ASSERT_MSG(i != childDup.end(), "redirectDup2: fd %d not redirected", fromChildFd);
  // The copy is a descriptor of its own on the same open file, so the two entries can be replaced
  // separately yet share one file offset.
  int copy = fcntl(i->second, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    throw plat::SystemException("dup", errno);
  redirect(toChildFd, copy);
}

// The file is opened once and duplicated; without append, two separate opens would have separate
// offsets, and output on 1 and 2 would overwrite each other.
void LaunchProcess::redirectOutputToFile(const char* path, bool append) {
  redirectToFile(false, 1, path, append);
  redirectDup2(1, 2);
}

namespace {

// Gives one end of a fresh pair to the child as *childFd (or under its own number) and returns
// the other, the caller's.
int splitPair(LaunchProcess& launcher, const int fds[2], int parentEnd, int* childFd) {
  // parentEnd 0 keeps fds[0] for the caller and gives fds[1] to the child; 1 does the reverse.
  // With a negative *childFd the child end keeps its own number, which makes an equal pair in
  // runChild.
  int parent = fds[parentEnd];
  int childEnd = fds[1 - parentEnd];
  launcher.closeInChild.insert(parent);
  if (*childFd < 0)
    *childFd = childEnd;
  launcher.redirect(*childFd, childEnd);
  return parent;
}

} // namespace

int LaunchProcess::makePipe(int parentEnd, int* childFd) {
  int fds[2];
  createPipe(fds);
  return splitPair(*this, fds, parentEnd, childFd);
}

int LaunchProcess::makeSocketPair(int* childFd) {
  int fds[2];
  createSocketPair(fds);
  return splitPair(*this, fds, 0, childFd);
}

plat::FdHolder LaunchProcess::connectChild(const std::vector<int>& childFds) {
  if (childFds.empty())
    return plat::FdHolder(-1, true);
  int first = childFds[0];
  plat::FdHolder parent(makeSocketPair(&first), true);
  try {
    for (size_t i = 1; i < childFds.size(); ++i)
      redirectDup2(first, childFds[i]);
  } catch (...) {
    // The caller does not get parent after a failure, so its number must leave the table;
    // otherwise a later launch would close whatever bears that number in the child.
    closeInChild.erase(parent.fd);
    throw;
  }
  return parent;
}

std::unique_ptr<rdr::FdInStream> LaunchProcess::captureStdout() {
  redirectToFile(false, 2, "/dev/null", false);
  int out = 1;
  auto in = std::make_unique<rdr::FdInStreamOwn>(makePipe(0, &out), -1);
  setBlocking(in->getFd(), false);
  launch();
  return in;
}

bool LaunchProcess::launch() {
  PLAT_ASSERT(!used);
  if (!cfg.args.empty()) {
    if (cfg.searchPath) {
      plat::String found = findExecutable(cfg.args[0].get(), true);
      if (found.isNull() || !*found.get()) {
        plat::SystemException e("", ENOENT);
        e.message[0] = '\0';
        plat::strBufAppendF(e.message, "%s does not exist or is not executable",
                            cfg.args[0].str());
        throw e;
      }
      cfg.args[0] = std::move(found);
    }
    PLAT_ASSERT(isAbsolutePath(cfg.args[0]));
  }
  used = true;

  if (cfg.elevate && geteuid() != 0)
    getElevateProg(*this, cfg.title.get());
  if (cfg.runAsUid != 0) {
    PLAT_ASSERT(getuid() == 0 && geteuid() == 0);
    PLAT_ASSERT(cfg.helperIsSelf || !cfg.args.empty());
    std::vector<plat::String> args;
    // Example: args /usr/bin/id and -u with runAsUid 1000 and helperIsSelf false become
    // /usr/bin/id -setuidhelper 1000 /usr/bin/id -u. args[0] is copied, not moved, since the loop
    // below still needs it.
    args.push_back(cfg.helperIsSelf ? findProgram(nullptr, true, false) : cfg.args[0]);
    args.push_back("-setuidhelper");
    args.push_back(plat::formatString("%u", cfg.runAsUid));
    for (plat::String& arg : cfg.args)
      args.push_back(std::move(arg));
    cfg.args = std::move(args);
  }

  if (vlog.isOpen(100)) {
    plat::DString cmd;
    cmd.reserve(static_cast<int>(20 * cfg.args.size()));
    for (const plat::String& arg : cfg.args)
      plat::appendCmdLineArg(cmd, arg.get());
    vlog.debug("Launching %s", cfg.args.empty() ? "(fork)" : cmd.str());
  }

  ChildPlan plan;
  for (plat::String& arg : cfg.args)
    plan.argv.push_back(arg.buf);
  plan.argv.push_back(nullptr);
  if (!cfg.args.empty()) {
    char text[128];
    snprintf(text, sizeof(text), "execve(%s)", cfg.args[0].get());
    plan.execError = text;
  }

  // cfg.env wins over inherited values, and unsetEnv filters only inherited ones. Example: cfg.env
  // LANG=C, inherited LANG=de and PATH=/bin, unsetEnv PATH gives just LANG=C.
  std::map<plat::String, plat::String, plat::StringLess> env = cfg.env;
  if (!cfg.clearEnv) {
    for (char** entry = environ; entry && *entry; ++entry) {
      const char* eq = strchr(*entry, '=');
      if (!eq)
        continue;
      plat::String name(*entry, static_cast<int>(eq - *entry));
      bool unset = std::any_of(cfg.unsetEnv.begin(), cfg.unsetEnv.end(), [&](const plat::String& u) {
        return plat::strCompare(u.get(), name.get()) == 0;
      });
      if (!unset && !env.count(name))
        env.emplace(std::move(name), plat::String(eq + 1));
    }
  }
  std::vector<plat::String> envStrings;
  envStrings.reserve(env.size());
  for (const auto& entry : env)
    envStrings.push_back(plat::formatString("%s=%s", entry.first.str(), entry.second.str()));
  for (plat::String& s : envStrings)
    plan.envp.push_back(s.buf);
  plan.envp.push_back(nullptr);

  if (!childDup.count(0))
    redirect(0, plat::fileOpenFd("/dev/null", O_RDONLY, 0));
  if (!childDup.count(1))
    redirect(1, plat::fileOpenFd("/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600));

  // Built before closeFirst is filled, because its constructor adds the pipe's read end to
  // closeInChild.
  ExecErrorPipe errorPipe(*this);
  plan.maxFd = errorPipe.childFd;
  plan.closeFirst.assign(closeInChild.begin(), closeInChild.end());
  for (const auto& entry : childDup) {
    plan.pairs.push_back({entry.first, entry.second});
    plan.maxFd = std::max({plan.maxFd, entry.first, entry.second});
    if (entry.first >= 3)
      plan.keep.push_back(entry.first);
  }
  plan.keep.push_back(-1);  // room for the error pipe's number
  plan.closeFrom = cfg.closeFrom;

  // Blocked from before the fork until launch returns or throws, so the child starts with signals
  // blocked and can reset its handlers first.
  BlockedSignals blocked;
  if (cfg.dl == 2) {
    if (forkDetached(&errorPipe.childFd))
      runChild(*this, blocked.blocker, plan, errorPipe.childFd);
  } else {
    pid_t pid = fork();
    if (pid < 0)
      throw plat::SystemException("fork", errno);
    if (pid == 0)
      runChild(*this, blocked.blocker, plan, errorPipe.childFd);
    child.pid = pid;
    child.name = cfg.args.empty() ? "<forked>" : cfg.args[0].get();
  }

  releaseChildFds(*this);
  // The parent's copy of the write end has to go before check, which otherwise would not see the
  // pipe close. check then waits for a record, for a successful execve or, without args, for the
  // child to let go of its end.
  close(errorPipe.childFd);
  errorPipe.childFd = -1;
  errorPipe.check();
  return true;
}

bool LaunchProcess::wait(int* status, int timeoutMs) {
  if (child.pid == -1)
    throw plat::Exception("LaunchProcess: process detached or not started");
  int raw = 0;
  if (!child.wait(&raw, timeoutMs))
    return false;
  if (status)
    *status = exitStatus(raw);
  return true;
}

std::unique_ptr<ProcessMonitor> LaunchProcess::createMonitor(ProcessMonitor::Callback* callback) {
  if (child.pid == -1)
    throw plat::Exception("LaunchProcess: process detached or not started");
  cfg.dl = 2;
  // The monitor takes the pid over; with -1 left here, neither the destructor nor wait touches the
  // process again.
  int pid = std::exchange(child.pid, -1);
  return std::make_unique<ProcessMonitor>(pid, callback, child.name.get());
}

void LaunchProcess::setDetachLevel(int dl) {
  PLAT_ASSERT(dl >= cfg.dl);
  cfg.dl = dl;
  if (dl == 2 && child.pid != -1) {
    detachPid(child.pid);
    child.pid = -1;
  }
}

namespace {

// The pipe's read end for the parent; the write end goes to *writeEnd.
int openErrorPipe(LaunchProcess& launcher, int* writeEnd) {
  int fds[2];
  createPipe(fds);
  launcher.closeInChild.insert(fds[0]);
  *writeEnd = fds[1];
  return fds[0];
}

} // namespace

ExecErrorPipe::ExecErrorPipe(LaunchProcess& launcher)
    : in(openErrorPipe(launcher, &childFd), -1) {}

ExecErrorPipe::~ExecErrorPipe() {
  if (childFd >= 0)
    close(childFd);
}

void ExecErrorPipe::check() {
  checkExecErrorRecord(in);
}

void reportExecError(int* errorFd, int error, const char* text) {
  // Four bytes of error, high byte first, one length byte and up to 255 of text, as
  // checkExecErrorRecord reads them. Error 2 with the text execve(/x) gives 0 0 0 2 10 and ten
  // characters, 15 bytes in all.
  unsigned char record[4 + 1 + 255];
  size_t len = strnlen(text, 255);
  record[0] = static_cast<unsigned char>(static_cast<unsigned>(error) >> 24);
  record[1] = static_cast<unsigned char>(static_cast<unsigned>(error) >> 16);
  record[2] = static_cast<unsigned char>(static_cast<unsigned>(error) >> 8);
  record[3] = static_cast<unsigned char>(error);
  record[4] = static_cast<unsigned char>(len);
  memcpy(record + 5, text, len);
  // Nothing is left to do about a failed write: the parent then sees the pipe close.
  [[maybe_unused]] ssize_t written = write(*errorFd, record, 5 + len);
  _exit(1);
}

// Returns true in the grandchild and false in the caller. The middle child exits at once, so the
// grandchild is adopted by another process and the caller need not reap it; as it does not lead
// the session made by setsid, it cannot gain a controlling terminal by opening one.
bool forkDetached(int* errorFd) {
  // With SIGCHLD ignored the kernel would reap the middle child itself and waitpid could not
  // see it, so the default action holds while the caller waits; both children get the caller's.
  struct sigaction saved;
  sigaction(SIGCHLD, nullptr, &saved);
  bool autoReaped = saved.sa_handler == SIG_IGN || (saved.sa_flags & SA_NOCLDWAIT);
  auto restoreAction = [&] {
    if (autoReaped)
      sigaction(SIGCHLD, &saved, nullptr);
  };
  if (autoReaped) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
  }

  // Without the caller's error pipe a failed second fork still has to reach the caller.
  int ownPipe[2] = {-1, -1};
  if (!errorFd) {
    try {
      createPipe(ownPipe);
    } catch (...) {
      restoreAction();
      throw;
    }
  }
  int* reportFd = errorFd ? errorFd : &ownPipe[1];

  pid_t middle = fork();
  if (middle < 0) {
    int err = errno;
    restoreAction();
    if (!errorFd) {
      close(ownPipe[0]);
      close(ownPipe[1]);
    }
    throw plat::SystemException("fork", err);
  }
  if (middle == 0) {
    restoreAction();
    if (!errorFd)
      close(ownPipe[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild < 0) {
      int error = errno;
      if (!errorFd)
        fprintf(stderr, "fork error %s\n", plat::SystemException("fork", error).message);
      reportExecError(reportFd, error, "fork");
    }
    if (grandchild > 0)
      _exit(0);
    // As long as the grandchild held this end, the caller's read would not return.
    if (!errorFd)
      close(ownPipe[1]);
    return true;
  }

  pid_t waited;
  int raw = 0;
  do {
    waited = waitpid(middle, &raw, 0);
  } while (waited < 0 && errno == EINTR);
  restoreAction();
  PLAT_ASSERT(waited > 0);
  if (!errorFd) {
    close(ownPipe[1]);
    rdr::FdInStreamOwn in(ownPipe[0], -1);
    checkExecErrorRecord(in);
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
      throw plat::Exception(plat::formatted, "fork: detaching child ended with status %d",
                            exitStatus(raw));
  }
  return false;
}

void closeFrom(int fd) {
  // One call, whatever the numbers; the kernels without it take the walk below.
  if (close_range(static_cast<unsigned>(std::max(fd, 0)), ~0U, 0) == 0)
    return;
  // Frees a number for opendir when the table is full, and covers fd 0, which the walk from start
  // leaves out.
  close(fd);
  int start = std::max(fd, 1);
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, and
      // close in the loop may have set it.
      errno = 0;
      dirent* entry = readdir(dir);
      if (!entry)
        break;
      char* end = nullptr;
      long n = strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end || n == own || n < start || n > INT_MAX)
        continue;
      close(static_cast<int>(n));
    }
    bool failed = errno != 0;
    closedir(dir);
    if (!failed)
      return;
  }
  long openMax = sysconf(_SC_OPEN_MAX);
  // Examples: an openMax of -1 or 256 gives 1024, 4096 stays, 1048576 gives 100000.
  long last = std::max(1024L, std::min(openMax, 100000L));
  for (long n = start; n <= last; ++n)
    close(static_cast<int>(n));
}

void closeFromExcept(int fd, const std::set<int>& keep) {
  std::vector<int> sorted(keep.begin(), keep.end());
  closeFromSparing(fd, sorted.data(), sorted.size());
}

void ensureStdFds() {
  int devNull = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 || errno != EBADF)
      continue;
    // Opening takes the lowest free number, so the first gap is usually filled by this call
    // itself. With 0 and 2 closed, devNull becomes 0 and is then copied to 2.
    if (devNull < 0)
      devNull = plat::fileOpenFd("/dev/null", O_RDWR, 0);
    if (devNull != fd)
      dup2NonInheritable(devNull, fd);
    setInheritable(fd, true, false);
  }
  if (devNull > 2)
    close(devNull);
}

} // namespace os
