// Signal dispatch: the asynchronous handler only writes the signal number into a self-pipe, and
// the event loop calls the callbacks registered for that signal on the loop thread.
#pragma once

#include <csignal>
#include <memory>
#include <vector>

#include "base/io/FdKicker.h"

namespace os {

class SignalHandler : public io::FdKickerCallback {
public:
  class Callback {
  public:
    // On the loop thread.
    virtual void signalReceived(int signal) = 0;
    virtual ~Callback();
  };

  struct Registration {
    int signal;
    Callback* callback;
    bool operator==(const Registration& o) const {
      return signal == o.signal && callback == o.callback;
    }
  };

  // The process-wide dispatcher, built on the first call and destroyed at exit.
  static SignalHandler* instance();

  SignalHandler();
  // Closes the self-pipe; a signal that arrives afterwards is dropped.
  ~SignalHandler() override;

  // add: appends the pair (the same pair may be added twice) and installs the handler, without
  // SA_RESTART so that the loop's wait is interrupted; the first add must be made on the loop
  // thread, whose event manager the self-pipe joins. remove: drops every such pair, also from
  // a dispatch under way, and gives the signal its default action once nobody wants it.
  void setCallback(int signal, Callback* callback, bool add);

  // Dispatches each signal byte in turn, newest registration first.
  void kicked(io::FdKicker* kicker, rdr::InStream* in) override;

  std::vector<Registration> registrations;
  // The registrations still to be offered the byte under dispatch.
  std::vector<Registration> dispatchList;
  std::unique_ptr<io::FdKicker> kicker;
};

// "SIGHUP" ... "SIGSYS" for 1 to 31 (Linux numbering), null otherwise.
const char* signalName(int signal);

// Unblocks every signal and gives every ignored one its default action: the state a program
// expects to start in, whatever its starter left, and passes on to the programs it starts.
// Handlers stay.
void defaultSignalState();

// Keeps the dispatcher's signals blocked across fork, until the child has given them their
// default actions. Used on the launcher's stack for one launch.
struct SignalBlocker {
  SignalBlocker();

  // Blocks every signal registered with the dispatcher, saving the previous mask.
  void block(SignalHandler& handler);
  // In the child: the blocked signals back to their default actions.
  void resetHandlers();
  // The saved mask again, once.
  void restore();

  bool active = false;
  int maxSignal = 0;
  sigset_t blocked;
  sigset_t savedMask;
};

} // namespace os
