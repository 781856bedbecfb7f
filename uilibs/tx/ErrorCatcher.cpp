#include "uilibs/tx/ErrorCatcher.h"

#include <cstring>

#include "base/plat/Assertion.h"
#include "base/plat/LogSrc.h"
#include "uilibs/tx/XDisplay.h"

namespace tx {

namespace {

plat::LogSrc vlog("ErrorCatcher");
ErrorCatcher* curr = nullptr;

// Waits for the requests the server has not answered yet, if any.
void syncIfOutstanding() {
  if (NextRequest(dpy) - 1 != LastKnownRequestProcessed(dpy))
    XSync(dpy, False);
}

} // namespace

ErrorCatcher::~ErrorCatcher() {
  PLAT_ASSERT(curr == this);
  if (syncOnExit)
    syncIfOutstanding();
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
  syncIfOutstanding();
  curr = this;
  previousHandler = XSetErrorHandler(catchError);
}

void ErrorCatcher::check(const char* context, bool syncOnExit_) {
  syncIfOutstanding();
  syncOnExit = syncOnExit_;
  if (errorCode)
    throw XErrorException(errorCode, context);
}

} // namespace tx
