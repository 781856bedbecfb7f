/*
 * Exceptions keep their text in the message and type buffers, which constructors empty first and
 * then fill by appending up to MessageSize and TypeSize. The system variants put the caller's
 * description in message before setErrno adds the error's text and number. checkSysCall turns a
 * failed call into such an exception, and exceptionText joins type and message for display.
 */
#include "base/plat/Exception.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/plat/strutil.h"

// The XSI strerror_r: g++ defines _GNU_SOURCE, which hides it behind the GNU form.
extern "C" int __xpg_strerror_r(int err, char* buf, size_t len);

namespace plat {

// The other constructors run this one first, because appending needs a terminated text to start
// from.
Exception::Exception() {
  message[0] = '\0';
  type[0] = '\0';
}

Exception::Exception(const char* text) : Exception() {
  strBufAppend(message, MessageSize, text);
}

Exception::Exception(Formatted, const char* fmt, ...) : Exception() {
  va_list args;
  va_start(args, fmt);
  strBufAppendV(message, MessageSize, fmt, args);
  va_end(args);
}

Exception::~Exception() = default;

void Exception::setType(const char* label) {
  type[0] = '\0';
  strBufAppend(type, TypeSize, label);
}

void Exception::appendMessage(const char* text) {
  strBufAppend(message, MessageSize, text);
}

void Exception::appendMessageF(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  strBufAppendV(message, MessageSize, fmt, args);
  va_end(args);
}

SystemException::SystemException(const char* what, int err) {
  appendMessage(what);
  setErrno(err);
}

// Call it after the description is in place, since it appends. "open" with error 5 becomes "open:
// ", the system's text for 5, then " (5)", and type becomes "System-5".
void SystemException::setErrno(int err) {
  errorCode = err;
  type[0] = '\0';
  strBufAppendF(type, TypeSize, "System-%d", err);
  if (message[0] != '\0')
    appendMessage(": ");
  if (err == 0) {
    appendMessage("Success");
  } else {
    int used = strLen(message);
    // Writes straight into the room left after the description. On failure the text is cut back to
    // used, dropping anything partly written.
    if (__xpg_strerror_r(err, message + used, MessageSize - used) != 0) {
      message[used] = '\0';
      appendMessage("Unknown error");
    }
  }
  appendMessageF(" (%d)", err);
}

SystemExceptionFmt::SystemExceptionFmt(const char* fmt, int err, ...) {
  va_list args;
  va_start(args, err);
  strBufAppendV(message, MessageSize, fmt, args);
  va_end(args);
  setErrno(err);
}

StdlibException::StdlibException(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  strBufAppendV(message, MessageSize, fmt, args);
  va_end(args);
  setErrno(errno);
}

DynamicFnLoadFailed::DynamicFnLoadFailed(const char* library, const char* function) {
  appendMessageF("Function %s not found in %s library", function, library);
  setType("DynamicFnLoadFailed");
}

TimedOut::TimedOut() {
  appendMessage("Timed out");
  setType("TimedOut");
}

int checkSysCall(int result, const char* fmt, ...) {
  if (result >= 0)
    return result;
  // Saved at once, because the formatting below may change errno.
  int err = errno;
  char what[Exception::MessageSize] = "";
  va_list args;
  va_start(args, fmt);
  strBufAppendV(what, sizeof(what), fmt, args);
  va_end(args);
  throw SystemException(what, err);
}

// A timeout reads "[TimedOut] Timed out"; fallback stands in only for an empty message, and the
// type prefix still appears.
void exceptionText(char (&out)[Exception::MessageSize], const Exception& e, const char* fallback) {
  out[0] = '\0';
  if (e.type[0] != '\0')
    strBufAppendF(out, "[%s] ", e.type);
  strBufAppend(out, Exception::MessageSize, e.message[0] != '\0' ? e.message : fallback);
}

} // namespace plat
