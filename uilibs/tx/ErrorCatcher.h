// A scope that catches the X errors of its requests: they are logged, the last code is kept, and
// check turns it into an exception. Scopes nest; the innermost one receives the errors. Its waits
// are finishRequests (XEventDispatch.h): they read through the queue's bound.
#pragma once

#include <X11/Xlib.h>

#include "base/plat/Exception.h"
#include "base/plat/NonCopyable.h"

namespace tx {

// "<context>: <the server's text for the code> (<code>)".
class XErrorException : public plat::Exception {
public:
  XErrorException(int errorCode, const char* context);

  int errorCode;
};

class ErrorCatcher : plat::NonCopyable {
public:
  // Errors of requests made before the scope still go to the handler in force before it.
  explicit ErrorCatcher(int logLevel);
  // Must be the innermost scope; waits for the scope's requests unless check said otherwise.
  ~ErrorCatcher();

  // Waits for the scope's requests, then throws XErrorException with the last error's code
  // when one came (the code is kept). syncOnExit says whether the destructor waits again.
  void check(const char* context, bool syncOnExit);

  ErrorCatcher* prev;
  XErrorHandler previousHandler;
  int errorCode = 0;
  int logLevel;
  bool syncOnExit = true;
};

} // namespace tx
