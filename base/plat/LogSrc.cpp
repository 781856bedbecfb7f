/*
 * Carries lines from the log sources to the destinations that the Log value assigns to them.
 * applyLogSpec rebuilds each source's table of destinations from that value, replays stored lines
 * and then recomputes the gates; it runs whenever the parameter or its override changes. A line
 * that no destination takes goes to the in-memory store, from which elements with the pattern "*"
 * fetch it. finishEarlyLogging ends the phase in which all lines pass the gates.
 */
#include "base/plat/LogSrc.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/plat/Assertion.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/LogDest.h"
#include "base/plat/LogDestMem.h"
#include "base/plat/numbers.h"
#include "base/plat/platMessages.h"
#include "base/plat/strutil.h"
#include "base/plat/utf8.h"

namespace plat {

// The catalogue of this unit's keys is registered before the unit's own static objects.
static const bool platMessagesRegistered = (registerPlatMessages(), true);

namespace {

// Sources are static objects: the list head is constant-initialised before any of them is built.
LogSrc* sources = nullptr;
// While this is null, the Log parameter's own value is in force.
String logSpecOverride;

StringParameter logParam("Log", LocDesc("plat_param_log"), "");

// The constructor registers with logParam, so the observer must be defined after it: static
// objects of one unit are built in order of definition.
class LogParameterChangedCallback : public ParameterChangedCallback {
public:
  LogParameterChangedCallback() { logParam.addCallback(this); }
  void parameterChanged(ConfigParameter*, int) override { applyLogSpec(); }
};
LogParameterChangedCallback logParamObserver;

// Reading the bytes as unsigned keeps those above 127 from turning negative. '~' is 126 and so
// counts as needing escape, which keeps it distinct as the escape sign.
bool needsEscape(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 32 || *p > 125)
      return true;
  }
  return false;
}

// One parsed element of the Log value.
struct LogElement {
  String pattern;
  LogDest* dest = nullptr;
  int level = -1;
};

// False for an empty element, an empty destination name and a faulty element; the last is
// reported on stderr.
bool parseLogElement(const char* element, LogElement& out) {
  if (!element || !*element)
    return false;
  // In "Fd*:file:30" the colons are at 3 and 8: the pattern is the first 3 characters, the
  // destination name the 8 - 3 - 1 = 4 between them, and the level 30.
  const char* firstColon = strchr(element, ':');
  const char* secondColon = firstColon ? strchr(firstColon + 1, ':') : nullptr;
  int value = -1;
  char* cursor = secondColon ? const_cast<char*>(secondColon + 1) : nullptr;
  // The number must reach the end of the element, so "30x" is refused, and so is a negative level.
  if (!cursor || !parseInt(&value, &cursor, 10) || *cursor != '\0' || value < 0) {
    fprintf(stderr, "Failed to parse log param element: '%s'\n", element);
    return false;
  }
  String destName(firstColon + 1, static_cast<int>(secondColon - firstColon - 1));
  if (destName.str()[0] == '\0')
    return false;
  out.dest = LogDest::find(destName.buf);
  if (!out.dest) {
    fprintf(stderr, "No LogDest found: '%s'\n", destName.buf);
    return false;
  }
  out.pattern = String(element, static_cast<int>(firstColon - element));
  out.level = value;
  return true;
}

// Calls fn for each element of the current Log value, in order.
template <typename Fn>
void forEachLogElement(Fn fn) {
  // Tokenising works through a mutable cursor, so it runs on a copy and leaves the configured
  // value intact.
  String spec(logSpecOverride.isNull() ? logParam.getValue() : logSpecOverride.buf);
  char* cursor = spec.buf;
  while (cursor) {
    char* element = nextToken(&cursor, ',', false);
    if (element)
      fn(element);
  }
}

} // namespace

// A source built after the Log value was applied has no destinations until the next applyLogSpec;
// once the early phase is over, log drops its lines.
LogSrc::LogSrc(const char* name_) : name(name_), next(sources), constructed(true) {
  sources = this;
}

// A source that goes before the end of the process (a test's local one) leaves the list.
LogSrc::~LogSrc() {
  levels.clear();
  // link addresses the pointer that leads to the current source, so removing the head needs no
  // special case.
  for (LogSrc** link = &sources; *link; link = &(*link)->next) {
    if (*link == this) {
      *link = next;
      break;
    }
  }
}

#if !PLAT_LOGSRC_INLINE_GATE
// The gate comes before va_start, so a filtered line costs no formatting and the early return
// leaves no va_list open.
#define PLAT_LOGSRC_GATED(lineLevel)                                                               \
  if (!isOpen(lineLevel))                                                                          \
    return;                                                                                        \
  va_list args;                                                                                    \
  va_start(args, fmt);                                                                             \
  logV(lineLevel, fmt, args);                                                                      \
  va_end(args)

void LogSrc::error(const char* fmt, ...) { PLAT_LOGSRC_GATED(0); }
void LogSrc::notice(const char* fmt, ...) { PLAT_LOGSRC_GATED(10); }
void LogSrc::info(const char* fmt, ...) { PLAT_LOGSRC_GATED(30); }
void LogSrc::debug(const char* fmt, ...) { PLAT_LOGSRC_GATED(100); }
void LogSrc::verbose(const char* fmt, ...) { PLAT_LOGSRC_GATED(110); }
void LogSrc::logAt(int lineLevel, const char* fmt, ...) { PLAT_LOGSRC_GATED(lineLevel); }
#endif

void LogSrc::logF(int lineLevel, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  logV(lineLevel, fmt, args);
  va_end(args);
}

void LogSrc::logV(int lineLevel, const char* fmt, va_list args) {
  char text[4096];
  // The formatter appends to the text already in the buffer, so the buffer must start out as an
  // empty string.
  text[0] = '\0';
  strBufAppendV(text, sizeof(text), fmt, args);
  log(lineLevel, text);
}

void LogSrc::log(int lineLevel, const char* text) {
  // Before its constructor runs, a static source is all zero bytes, so constructed is false and
  // the assertion catches such early use.
  PLAT_ASSERT(constructed);
  // During the early phase a source without destinations still goes on to the store, because a
  // later Log value may want the line.
  if (levels.empty() && earlyPhaseOver)
    return;
  // Declared outside the if because text may point into it until the last write.
  String escaped;
  if (needsEscape(text)) {
    escaped = escapeForLog(text, '~');
    text = escaped.buf;
  }
  bool taken = false;
  for (const auto& [dest, destLevel] : levels) {
    if (destLevel >= lineLevel && dest->isUsable()) {
      dest->write(lineLevel, name, text);
      taken = true;
    }
  }
  if (!taken)
    LogDestMem::instance().write(lineLevel, name, text);
}

void LogSrc::logLines(int lineLevel, const char* text) {
  if (!isOpen(lineLevel))
    return;
  // Splitting has to come before log, which would escape the newlines and make one long line of
  // the text.
  String copy(text);
  char* cursor = copy.buf;
  while (cursor) {
    char* line = nextToken(&cursor, '\n', true);
    if (line && *line)
      log(lineLevel, line);
  }
}

// For example, an entry of 100 on a destination limited to 30 counts as 30; beside an entry of 10
// on an unlimited one, the source's level becomes 30.
void LogSrc::recomputeLevel() {
  level = -1;
  for (const auto& [dest, destLevel] : levels)
    level = std::max(level, std::min(destLevel, dest->level));
}

void LogSrc::recomputeAllLevels() {
  for (LogSrc* s = sources; s; s = s->next)
    s->recomputeLevel();
}

void LogSrc::printNames(int width, FILE* out) {
  std::string text;
  int remaining = 0;
  // Each name uses its length plus 2 for the separator. At width 20 a line starts with 18 left; a
  // 4-letter name leaves 12, a 3-letter one then 7, and an 8-letter name moves to the next line.
  for (LogSrc* s = sources; s; s = s->next) {
    int n = static_cast<int>(strlen(s->name));
    if (s == sources) {
      text += "  ";
      if (n >= remaining)
        remaining = width - 2;
    } else if (n < remaining) {
      text += ", ";
    } else {
      text += ",\n  ";
      remaining = width - 2;
    }
    text += s->name;
    remaining -= n + 2;
  }
  text += "\n";
  fputs(text.c_str(), out);
}

void applyLogSpec() {
  // Clearing first switches off the sources that the new value no longer matches.
  for (LogSrc* s = sources; s; s = s->next) {
    s->levels.clear();
    s->level = -1;
  }
  forEachLogElement(applyLogElement);
  replayStoredMessages();
  LogSrc::recomputeAllLevels();
}

void applyLogElement(const char* element) {
  LogElement parsed;
  if (!parseLogElement(element, parsed))
    return;
  // Later elements win for the same destination: with "*:file:30,Fd*:file:100" a source FdIo ends
  // at 100 and the others at 30. Entries for other destinations are untouched.
  for (LogSrc* s = sources; s; s = s->next) {
    if (wildcardMatch(parsed.pattern.buf, s->name, false))
      s->levels[parsed.dest] = parsed.level;
  }
}

void replayStoredMessages() {
  // Purging waits until all elements have been replayed, so that several "*" destinations get the
  // same lines. With "*:stderr:30,*:file:100" lines up to 100 are then removed; with no replay the
  // value stays -1 and lines of level 0 and above remain.
  int replayed = -1;
  forEachLogElement([&replayed](const char* element) {
    replayed = std::max(replayed, replayLogElement(element));
  });
  LogDestMem::instance().purge(replayed);
}

int replayLogElement(const char* element) {
  LogElement parsed;
  // Replay filters by level but not by source, so only the pattern "*" qualifies.
  if (!parseLogElement(element, parsed) || !parsed.dest->isUsable() ||
      strcmp(parsed.pattern.buf, "*") != 0)
    return -1;
  LogDestMem::instance().replay(parsed.dest, parsed.level);
  return parsed.level;
}

void setLogSpecOverride(const char* text) {
  if (strCompare(logSpecOverride.buf, text) != 0)
    logSpecOverride = text;
  applyLogSpec();
}

void finishEarlyLogging() {
  if (LogSrc::earlyPhaseOver)
    return;
  // Set before the replay, so that sources without destinations drop new lines instead of storing
  // them. The clear at the end also discards what no destination took.
  LogSrc::earlyPhaseOver = true;
  replayStoredMessages();
  LogDestMem::instance().clear();
}

} // namespace plat
