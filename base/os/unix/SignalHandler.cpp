/*
 * Turns POSIX signals into ordinary calls on the event loop. In signal context, handleSignal does
 * no more than flag a quit signal and kick the pipe; kicked reads the byte later and offers it to
 * a snapshot of the registrations. SignalBlocker has a fixed order around a fork: block before it,
 * resetHandlers and then restore in the child, restore alone in the parent.
 */
#include "base/os/unix/SignalHandler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/plat/Assertion.h"
#include "base/rdr/FdWait.h"
#include "base/rdr/InStream.h"

namespace os {

namespace {

SignalHandler* inst = nullptr;

// The pipe that the asynchronous handler writes to; cleared before the pipe is closed, so that
// a late signal cannot write into a descriptor number that has been reused meanwhile.
std::atomic<io::FdKicker*> signalKicker{nullptr};
static_assert(std::atomic<io::FdKicker*>::is_always_lock_free, "used in a signal handler");

// A SIGINT or SIGTERM arrived and has not been dispatched yet: waits for a descriptor give up,
// so that the loop gets to it.
std::atomic<bool> quitSignalPending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

bool isQuitSignal(int signal) {
  return signal == SIGINT || signal == SIGTERM;
}

bool waitInterrupted() {
  return quitSignalPending.load();
}

void handleSignal(int signal) {
  // kick may change errno, and the interrupted code could be about to read its own value.
  int savedErrno = errno;
  if (io::FdKicker* kicker = signalKicker.load()) {
    // The flag goes up before the byte is written. Otherwise a loop on another thread could read
    // the byte and clear the flag first, leaving it set with nothing queued to clear it.
    if (isQuitSignal(signal))
      quitSignalPending.store(true);
    kicker->kick(signal);
  }
  errno = savedErrno;
}

void setAction(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal, &action, nullptr);
}

const char* const signalNames[] = {
    nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS",
};

} // namespace

SignalHandler::Callback::~Callback() = default;

SignalHandler* SignalHandler::instance() {
  static SignalHandler handler;
  return &handler;
}

SignalHandler::SignalHandler() {
  // inst is not reset on destruction, so a second dispatcher is refused even after the first is
  // gone.
  PLAT_ASSERT(!inst);
  inst = this;
  rdr::setWaitInterrupt(waitInterrupted);
}

SignalHandler::~SignalHandler() {
  rdr::setWaitInterrupt(nullptr);
  signalKicker.store(nullptr);
}

void SignalHandler::setCallback(int signal, Callback* callback, bool add) {
  Registration pair{signal, callback};
  if (add) {
    registrations.push_back(pair);
    if (!kicker) {
      kicker = std::make_unique<io::FdKicker>(this);
      signalKicker.store(kicker.get());
    }
    setAction(signal, handleSignal);
    return;
  }
  registrations.erase(std::remove(registrations.begin(), registrations.end(), pair),
                      registrations.end());
  dispatchList.erase(std::remove(dispatchList.begin(), dispatchList.end(), pair),
                     dispatchList.end());
  bool wanted = std::any_of(registrations.begin(), registrations.end(),
                            [signal](const Registration& r) { return r.signal == signal; });
  if (!wanted)
    setAction(signal, SIG_DFL);
}

void SignalHandler::kicked(io::FdKicker*, rdr::InStream* in) {
  for (;;) {
    int signal = in->readU8();  // an empty pipe ends the turn with BlockException
    in->setCheckpoint();
    // Cleared before the callbacks run, so that their own waits are not cut short by the signal
    // they are handling.
    if (isQuitSignal(signal))
      quitSignalPending.store(false);
    // Working on a copy lets callbacks edit registrations freely. Entries are taken from its back:
    // with a added before b, b is called first.
    dispatchList = registrations;
    while (!dispatchList.empty()) {
      Registration r = dispatchList.back();
      dispatchList.pop_back();
      if (r.signal == signal)
        r.callback->signalReceived(signal);
    }
  }
}

const char* signalName(int signal) {
  if (signal < 1 || signal > 31)
    return nullptr;
  return signalNames[signal];
}

void defaultSignalState() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction old;
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      setAction(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

SignalBlocker::SignalBlocker() {
  sigemptyset(&blocked);
  sigemptyset(&savedMask);
}

void SignalBlocker::block(SignalHandler& handler) {
  for (const SignalHandler::Registration& r : handler.registrations) {
    maxSignal = std::max(maxSignal, r.signal);
    sigaddset(&blocked, r.signal);
  }
  sigprocmask(SIG_BLOCK, &blocked, &savedMask);
  active = true;
}

void SignalBlocker::resetHandlers() {
  // Must run before restore in the child. A signal that arrived since the fork is still pending,
  // and unblocking it first would run handleSignal, which writes into the pipe shared with the
  // parent.
  for (int signal = 1; signal <= maxSignal; ++signal) {
    if (sigismember(&blocked, signal) == 1)
      setAction(signal, SIG_DFL);
  }
}

void SignalBlocker::restore() {
  // Without an earlier block, savedMask is the empty set, and applying it would unblock every
  // signal.
  if (!active)
    return;
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  active = false;
}

} // namespace os
