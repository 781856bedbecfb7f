// The exception family: every error in the system is one of these, with a bounded UTF-8 message.
#pragma once

namespace plat {

// Tag that selects the printf-style constructors: Exception(plat::formatted, "x %d", x).
struct Formatted {};
inline constexpr Formatted formatted{};

class Exception {
public:
  static constexpr int MessageSize = 256;
  static constexpr int TypeSize = 64;

  // The text is taken literally; null gives an empty message.
  explicit Exception(const char* text);
  Exception(Formatted, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  virtual ~Exception();

  char message[MessageSize];
  char type[TypeSize];

protected:
  Exception();
  void setType(const char* label);
  void appendMessage(const char* text);
  void appendMessageF(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// A failed system call: the operation text, the system's error text and the number.
class SystemException : public Exception {
public:
  SystemException(const char* what, int err);

  // Sets errorCode and the "System-%d" label and appends ": <error text> (<err>)" to message.
  void setErrno(int err);

  int errorCode = 0;

protected:
  SystemException() = default;
};

// As SystemException, with the operation text built from a format.
class SystemExceptionFmt : public SystemException {
public:
  SystemExceptionFmt(const char* fmt, int err, ...) __attribute__((format(printf, 2, 4)));
};

// As SystemExceptionFmt, with the errno that holds once the text is formatted.
class StdlibException : public SystemException {
public:
  explicit StdlibException(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// A function of an optional library is missing.
class DynamicFnLoadFailed : public Exception {
public:
  DynamicFnLoadFailed(const char* library, const char* function);
};

class TimedOut : public Exception {
public:
  TimedOut();
};

// Returns result when it is 0 or more; otherwise throws SystemException with the formatted
// operation text and the errno of the failed call.
int checkSysCall(int result, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// out = "[type] " when the label is set, then the message, or fallback when the message is empty.
void exceptionText(char (&out)[Exception::MessageSize], const Exception& e, const char* fallback = nullptr);

} // namespace plat
