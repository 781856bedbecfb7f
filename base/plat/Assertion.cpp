/*
 * Turns a failed assertion into a message, a log line with a stack trace, a flush of queued log
 * lines and an abort. The fatal macros pass an AssertionFail to assertionFailed, where a static
 * flag makes a failure during handling abort at once.
 */
#include "base/plat/Assertion.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <vector>

#include "base/plat/LogSrc.h"
#include "base/plat/strutil.h"
#include "base/plat/unix/osutil.h"

namespace plat {

static LogSrc vlog("Assertion");

namespace {
bool failureHandled = false;
AssertionFlushHook flushHook = nullptr;
void logStackTrace() {
  std::vector<String> lines;
  os::getStackTrace(lines);
  for (const String& line : lines)
    vlog.error("stacktrace: %s", line.str());
}

} // namespace

AssertionFail::AssertionFail(const char* expr_, const char* file_, unsigned line_)
    : expr(expr_), file(file_), line(line_) {
  appendMessageF("Assertion '%s' failed at %s:%d", expr_, file_, static_cast<int>(line_));
  setType("AssertionFail");
}

AssertionFail& AssertionFail::appendMessage(const char* fmt, ...) {
  Exception::appendMessage(": ");
  va_list args;
  va_start(args, fmt);
  strBufAppendV(message, MessageSize, fmt, args);
  va_end(args);
  return *this;
}

void setAssertionFlushHook(AssertionFlushHook hook) {
  flushHook = hook;
}

void assertionFailed(const AssertionFail& a) {
  if (failureHandled)
    abort();
  // Set before any printing or logging, so that an assertion failing inside them cannot start the
  // handler again.
  failureHandled = true;
  // stderr comes first, since logging may itself throw.
  fprintf(stderr, "%s\n", a.message);
  try {
    vlog.error("%s", a.message);
  } catch (...) {
    abort();
  }
  try {
    logStackTrace();
    if (flushHook)
      flushHook();
  } catch (...) {
  }
  abort();
}

void assertionWarning(const Exception& e) {
  try {
    vlog.error("Warning: %s", e.message);
  } catch (...) {
  }
}

} // namespace plat
