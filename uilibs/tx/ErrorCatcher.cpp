/*
 * Collects X errors, which arrive asynchronously, in the innermost open scope and turns the last
 * code into an exception on request. Scopes form a stack through prev with curr on top, and
 * because an Xlib error handler gets no user pointer, catchError finds its scope there. check and
 * the destructor wait first, so that errors still on their way are counted.
 */
#include "uilibs/tx/ErrorCatcher.h"

#include <cstring>

#include "base/plat/Assertion.h"
#include "base/plat/LogSrc.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

namespace {

plat::LogSrc vlog("ErrorCatcher");
ErrorCatcher* curr = nullptr;

} // namespace

ErrorCatcher::~ErrorCatcher() {
  PLAT_ASSERT(curr == this);
  // The wait comes before curr and the handler are restored, or late errors would land in the
  // outer scope.
  if (syncOnExit)
    finishRequests();
  curr = prev;
  XSetErrorHandler(previousHandler);
}

namespace {

int catchError(Display*, XErrorEvent* event) {
  curr->errorCode = event->error_code;
  XErrorException e(event->error_code, "X Error");
  vlog.logAt(curr->logLevel, "%s", e.message);
  return 0;
}

} // namespace

XErrorException::XErrorException(int errorCode_, const char* context) : errorCode(errorCode_) {
  setType("XError");
  if (context && *context) {
    appendMessage(context);
    appendMessage(": ");
  }
  size_t used = strlen(message);
  XGetErrorText(dpy, errorCode, message + used, int(sizeof message - used));
  appendMessageF(" (%d)", errorCode);
}

ErrorCatcher::ErrorCatcher(int logLevel_) : prev(curr), logLevel(logLevel_) {
  finishRequests();
  curr = this;
  previousHandler = XSetErrorHandler(catchError);
}

void ErrorCatcher::check(const char* context, bool syncOnExit_) {
  finishRequests();
  syncOnExit = syncOnExit_;
  if (errorCode)
    throw XErrorException(errorCode, context);
}

} // namespace tx
