#include "base/plat/LogSrc.h"

#include "base/plat/strutil.h"

// Routing to destinations arrives with the Log parameter; until then lines are formatted and
// dropped, which keeps every caller's code path live.

namespace plat {

namespace {
LogSrc* sources = nullptr;
}

LogSrc::LogSrc(const char* name_) : name(name_), constructed(true) {
  next = sources;
  sources = this;
}

LogSrc::~LogSrc() = default;

bool LogSrc::isOpen(int lineLevel) const {
  return level >= lineLevel;
}

#define QIV_LOGSRC_PRINTF(lineLevel)                                                              \
  if (!isOpen(lineLevel))                                                                          \
    return;                                                                                        \
  va_list args;                                                                                    \
  va_start(args, fmt);                                                                             \
  logV(lineLevel, fmt, args);                                                                      \
  va_end(args)

void LogSrc::error(const char* fmt, ...) { QIV_LOGSRC_PRINTF(0); }
void LogSrc::notice(const char* fmt, ...) { QIV_LOGSRC_PRINTF(10); }
void LogSrc::info(const char* fmt, ...) { QIV_LOGSRC_PRINTF(30); }
void LogSrc::debug(const char* fmt, ...) { QIV_LOGSRC_PRINTF(100); }
void LogSrc::verbose(const char* fmt, ...) { QIV_LOGSRC_PRINTF(110); }
void LogSrc::logAt(int lineLevel, const char* fmt, ...) { QIV_LOGSRC_PRINTF(lineLevel); }

void LogSrc::logV(int lineLevel, const char* fmt, va_list args) {
  char text[4096] = "";
  strBufAppendV(text, sizeof(text), fmt, args);
  log(lineLevel, text);
}

void LogSrc::log(int, const char*) {}

void LogSrc::logLines(int, const char*) {}

void LogSrc::recomputeLevel() {}

void LogSrc::recomputeAllLevels() {}

void LogSrc::printNames(int, FILE*) {}

} // namespace plat
