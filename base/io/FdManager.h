// The per-thread event manager: the thread's descriptor handlers, the handlers ready to be told,
// and the thread's timer manager. A concrete manager (FdSelectManager) does the waiting.
#pragma once

#include "base/io/FdHandler.h"
#include "base/io/HandlerSet.h"
#include "base/plat/NonCopyable.h"
#include "base/plat/Timer.h"
#include "base/plat/TimerManager.h"

namespace io {

class FdManager : public plat::Timer::Callback, plat::NonCopyable {
public:
  // Builds the thread's timer manager with the same nested flag and becomes the thread's
  // current manager until destroyed.
  explicit FdManager(bool nested);
  // Tells every registered handler fdManagerDestroyed, then makes the previous manager current.
  ~FdManager() override;

  // The calling thread's current manager, or null.
  static FdManager* current();

  // The wake timer's callback: it only ends the wait.
  bool timerExpired(plat::Timer* timer) override;

  // Only registered handlers are reported ready. Removing a handler also drops it from the
  // ready lists and from the dispatch pass under way.
  void registerHandler(FdHandler* h, bool add);
  // Which readiness of h's descriptor to wait for; cleared interest also drops pending marks.
  void setInterest(FdHandler* h, bool read, bool write);
  // Marks h to be told in the next dispatch; follow with wakeUp.
  void markReadable(FdHandler* h);
  void markWritable(FdHandler* h, bool on);
  // Makes the next wait return at once.
  void wakeUp();
  // Fires due timers, then tells the ready handlers, each at most once.
  void dispatch();
  // Closes the descriptor of every registered handler except keepFd.
  void closeAllExcept(int keepFd);

  plat::TimerManager& timerManager() { return timers; }

protected:
  // The concrete manager's part of setInterest, called after the common work.
  virtual void interestChanged(FdHandler* h, bool read, bool write);

  HandlerSet registry;
  HandlerSet readyRead;
  HandlerSet readyWrite;
  HandlerSet dispatchRead;
  HandlerSet dispatchWrite;
  plat::TimerManager timers;
  plat::Timer wakeTimer;
  FdManager* previous;
};

} // namespace io
