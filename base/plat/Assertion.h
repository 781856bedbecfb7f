// Assertions: a broken invariant ends the process after printing, logging and flushing the IPC log.
#pragma once

#include <cstddef>
#include <typeinfo>

#include "base/plat/Exception.h"

namespace plat {

class AssertionFail : public Exception {
public:
  // expr and file point at static text and are not copied.
  AssertionFail(const char* expr, const char* file, unsigned line);

  // Appends ": " and the formatted detail to the message (bounded) and returns this object.
  AssertionFail& appendMessage(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  const char* expr;
  const char* file;
  unsigned line;
};

// Prints, logs with a stack trace, flushes the IPC log and aborts; only the first failure of a
// process does more than abort.
[[noreturn]] void assertionFailed(const AssertionFail& a);

// Logs "Warning: <message>" on the "Assertion" source and returns.
void assertionWarning(const Exception& e);

// Called by the assertion handler before it aborts, so that queued log lines reach the peer.
// The IPC log destination installs it; exceptions it throws are dropped.
using AssertionFlushHook = void (*)();
void setAssertionFlushHook(AssertionFlushHook hook);

// The source path of a unit relative to the tree and without its extension ("base/plat/DString"),
// computed at compile time from __FILE__.
template <std::size_t N>
struct SourceUnit {
  constexpr SourceUnit(const char (&path)[N]) : text{} {
    std::size_t end = N - 1;
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (path[i] == '/')
        end = N - 1;
      else if (path[i] == '.')
        end = i;
    }
    for (std::size_t i = 0; i < end; ++i)
      text[i] = path[i];
  }
  char text[N];
};

// Checked downcast: a null result (null pointer or another class) fails the assertion "t".
template <typename T, typename U>
T checkedCast(U* p);

} // namespace plat

#define PLAT_ASSERTION_FAIL(exprText)                                                              \
  ::plat::AssertionFail(exprText, ::plat::SourceUnit<sizeof(__FILE__)>(__FILE__).text, __LINE__)

// Fatal assertion.
#define PLAT_ASSERT(expr)                                                                          \
  do {                                                                                             \
    if (!(expr)) {                                                                                 \
      static constexpr ::plat::SourceUnit<sizeof(__FILE__)> qivUnit_(__FILE__);                     \
      ::plat::assertionFailed(::plat::AssertionFail(#expr, qivUnit_.text, __LINE__));               \
    }                                                                                              \
  } while (0)

// Fatal assertion with a printf detail appended to the message.
#define PLAT_ASSERT_MSG(expr, ...)                                                                 \
  do {                                                                                             \
    if (!(expr)) {                                                                                 \
      static constexpr ::plat::SourceUnit<sizeof(__FILE__)> qivUnit_(__FILE__);                     \
      ::plat::assertionFailed(                                                                     \
          ::plat::AssertionFail(#expr, qivUnit_.text, __LINE__).appendMessage(__VA_ARGS__));        \
    }                                                                                              \
  } while (0)

// A site that can only be reached by a programming error: expression "0" with a detail.
#define PLAT_FAIL(...) PLAT_ASSERT_MSG(0, __VA_ARGS__)

// Throwing assertion: the failure is raised as an ordinary exception.
#define PLAT_ASSERT_THROW(expr)                                                                    \
  do {                                                                                             \
    if (!(expr)) {                                                                                 \
      static constexpr ::plat::SourceUnit<sizeof(__FILE__)> qivUnit_(__FILE__);                     \
      throw ::plat::AssertionFail(#expr, qivUnit_.text, __LINE__);                                 \
    }                                                                                              \
  } while (0)

template <typename T, typename U>
T plat::checkedCast(U* p) {
  T t = dynamic_cast<T>(p);
  PLAT_ASSERT_MSG(t, "%s is null", typeid(T).name());
  return t;
}
