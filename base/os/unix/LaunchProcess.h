// Starting child programs with fork and execve: descriptor maps, environment, a set-uid helper,
// elevation and detach levels; a failure between fork and exec comes back to the parent as an
// exception through the exec-error pipe. Also the descriptor clean-up helpers of children.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/os/unix/ProcessMonitor.h"
#include "base/plat/NonCopyable.h"
#include "base/plat/String.h"
#include "base/plat/strutil.h"
#include "base/plat/unix/FdHolder.h"
#include "base/rdr/FdInStream.h"

namespace os {

class LaunchProcess : plat::NonCopyable {
public:
  // What to start and how; copied into the launcher.
  struct Config {
    // argv, [0] the program's path. Empty: the child runs the pre-exec callback and exits with 0.
    std::vector<plat::String> args;
    // 0: the launcher owns the child and reaps it; 1: on destruction the child goes to the
    // detached-child reaper; 2: detached by a double fork at launch, never reaped here.
    int dl = 0;
    // Run through the elevation front end when the effective uid is not 0.
    bool elevate = false;
    // Shown in the elevation terminal's window title.
    plat::String title;
    // When not 0, run as this uid through the set-uid helper ("-setuidhelper <uid> argv...").
    uint32_t runAsUid = 0;
    // The helper is this program's own executable; false: args[0] itself.
    bool helperIsSelf = true;
    // Entries the child gets in any case, overriding inherited ones.
    std::map<plat::String, plat::String, plat::StringLess> env;
    // Inherited variables the child does not get.
    std::vector<plat::String> unsetEnv;
    // The child's environment is env alone.
    bool clearEnv = false;
    // When 0 or more, the child closes every descriptor from this number once its own are set.
    int closeFrom = -1;
    // Resolve args[0] through PATH.
    bool searchPath = false;
  };

  // Called in the child just before exec; a failure is reported with reportExecError(errorFd).
  class PreExecCallback {
  public:
    virtual void preExec(LaunchProcess& launcher, int* errorFd) = 0;
    virtual ~PreExecCallback();
  };

  explicit LaunchProcess(const Config& cfg);
  // Hands the child to the reaper at level 1, closes descriptors not yet given to a child, and
  // at level 0 waits, blocking, for a child still held.
  ~LaunchProcess();

  // The child's descriptor childFd becomes parentFd, which the launcher now owns.
  void redirect(int childFd, int parentFd);
  // Opens path (mode 0600 when created) as the child's childFd: read-only, appending, or
  // truncating. Open failures throw.
  void redirectToFile(bool readOnly, int childFd, const char* path, bool append);
  // The child's toChildFd becomes a duplicate of what its fromChildFd will be (which must be
  // redirected already).
  void redirectDup2(int fromChildFd, int toChildFd);
  // Child descriptors 1 and 2 both write to path.
  void redirectOutputToFile(const char* path, bool append);
  // A close-on-exec pipe: parentEnd 0 keeps the read end for the caller, 1 the write end; the
  // other end becomes the child's *childFd, or keeps its number when *childFd is negative (and
  // *childFd is set to it). Returns the caller's end, which the caller owns.
  int makePipe(int parentEnd, int* childFd);
  // As makePipe, with a connected AF_UNIX stream socket pair.
  int makeSocketPair(int* childFd);
  // One socket pair whose child end appears on every number of childFds; an empty list gives
  // {-1, owned}.
  plat::FdHolder connectChild(const std::vector<int>& childFds);
  // Launches with the child's standard output on a pipe (its standard error on /dev/null) and
  // returns the non-blocking read end as a stream that owns it.
  std::unique_ptr<rdr::FdInStream> captureStdout();

  // Starts the child, once. Returns true in the parent; every failure, in the parent or in the
  // child before its exec, is thrown.
  bool launch();
  // With no pid held throws "LaunchProcess: process detached or not started"; otherwise as
  // PidCleanup::wait, with *status in the encoding of exitStatus.
  bool wait(int* status, int timeoutMs);
  // Hands the child to a new monitor (the launcher then holds no pid).
  std::unique_ptr<ProcessMonitor> createMonitor(ProcessMonitor::Callback* callback);
  // Raises the detach level; 2 hands a held child to the reaper at once.
  void setDetachLevel(int dl);

  Config cfg;
  PreExecCallback* preExec = nullptr;
  // Child descriptor -> the parent's descriptor that becomes it; owned until the launch.
  std::map<int, int> childDup;
  // The parent's ends of pipes and socket pairs, closed first in the child.
  std::set<int> closeInChild;
  PidCleanup child;
  bool used = false;
};

// The parent's end of the pipe through which a child reports a failure before its exec.
class ExecErrorPipe : plat::NonCopyable {
public:
  // A close-on-exec pipe whose read end the child closes first.
  explicit ExecErrorPipe(LaunchProcess& launcher);
  // Closes a write end still held.
  ~ExecErrorPipe();

  // Throws the child's record as SystemException (its text as the operation, its error number);
  // returns when the pipe closed without a record. Other read failures are logged.
  void check();

  // The write end, which the child keeps under its own number unless a mapped descriptor needs
  // that number.
  int childFd = -1;
  rdr::FdInStreamOwn in;
};

// Writes the exec-error record (U32 error number, big-endian; U8 text length; the text, cut at
// 255 bytes) to *errorFd with one write() and ends the process with _exit(1).
[[noreturn]] void reportExecError(int* errorFd, int error, const char* text);

// Detaches by a double fork. The caller waits for the middle child and gets false; the
// grandchild, leader of a new session and owned by init, gets true. SIGCHLD ignored by the
// caller does not get in the way. When the second fork fails the middle child reports "fork"
// to errorFd when one is given (the caller reads it from there); without one it prints the
// failure to stderr and the caller throws SystemException "fork" with the middle child's errno.
// A failing first fork throws SystemException "fork".
bool forkDetached(int* errorFd);

// Closes fd and every open descriptor numbered max(fd, 1) or more.
void closeFrom(int fd);
// As closeFrom(fd), sparing the descriptors in keep.
void closeFromExcept(int fd, const std::set<int>& keep);
// Makes descriptors 0, 1 and 2 valid, opening /dev/null on the missing ones.
void ensureStdFds();

} // namespace os
