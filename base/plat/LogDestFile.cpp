/*
 * Writes log lines to stderr or to a file named by LogDir and LogFile. A parameter change or
 * enableFileLogging leads to setPath, which only closes the old file; the next write opens the new
 * one, after rotate has moved an existing file aside. Each object's mutex guards its state: write,
 * setPath and reopenIfMoved take it, while open, openAt and writeLine rely on their caller holding
 * it. createFileLogDest must come before enableFileLogging, which asserts that the manager exists.
 */
#include "base/plat/LogDestFile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/plat/Assertion.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/Exception.h"
#include "base/plat/expandVariables.h"
#include "base/plat/file.h"
#include "base/plat/pathname.h"
#include "base/plat/platMessages.h"
#include "base/plat/strutil.h"
#include "base/plat/time.h"
#include "base/plat/unix/DirEnum.h"
#include "base/plat/unix/osutil.h"

namespace plat {

// The catalogue of this unit's keys is registered before the unit's own static objects.
static const bool platMessagesRegistered = (registerPlatMessages(), true);

static BoolParameter compactLog(
    "CompactLog",
    "Whether to produce more compact logging lines for readability.  Also produces times in local "
    "timezone instead of UTC",
    false, true);
static StringParameter logDir("LogDir", LocDesc("plat_param_logdir"), "");
static StringParameter logFile("LogFile", LocDesc("plat_param_logfile"), "");
static IntParameter logKeepDays("LogKeepDays", LocDesc("plat_param_log_keep_days"), 30, false,
                                nullptr, 0, 2147483647);

namespace {

// A tick is 100 ns, so a day has 86400 times 10,000,000 of them.
constexpr int64_t TicksPerDay = 864000000000LL;

// Shared by all destinations; headerWritten in each object tells whether it has been written
// there.
String headerText;
bool redirectStderr = false;

using Lock = std::lock_guard<Mutex>;

// LogDir and LogFile joined; priorityZero uses the built-in values instead of the effective ones.
String logFilePath(bool priorityZero) {
  String dirValue = priorityZero ? logDir.valueTextAt(0) : String(logDir.getValue());
  String fileValue = priorityZero ? logFile.valueTextAt(0) : String(logFile.getValue());
  DString dir = expandVariables(dirValue.str(), nullptr, true, true);
  DString name = expandVariables(fileValue.str(), nullptr, true, true);
  // An absolute LogFile stands alone and LogDir is ignored.
  if (name.str()[0] == '/')
    return String(name.str());
  DString path;
  path.append(dir.str());
  if (!strEndsWith(dir.str(), "/"))
    path.append("/");
  path.append(name.str());
  return String::adopt(path.release());
}

// Whether name is base followed by "." or by "(<digits>)." - the names rotation gives old files.
bool isRotatedName(const char* name, const char* base) {
  // With the base "app.log", the names "app.log.old" and "app.log(2).old" match, while "app.log",
  // "app.log2.old" and "app.log().old" do not. The current file is therefore never taken for an
  // old one.
  size_t len = strlen(base);
  if (strncmp(name, base, len) != 0)
    return false;
  const char* p = name + len;
  if (*p == '(') {
    const char* digits = ++p;
    while (isdigit(static_cast<unsigned char>(*p)))
      ++p;
    if (p == digits || *p++ != ')')
      return false;
  }
  return *p == '.';
}

// Deletes rotated files older than LogKeepDays, then moves the current file aside under the time
// of its last change. Returns false when the file is still in place afterwards.
bool rotate(const char* target) {
  try {
    String dir = dirName(target);
    String base = baseName(target, nullptr);
    // With 30 days, files last changed more than 25,920,000,000,000 ticks ago go. With 0 the
    // threshold is the present, so the rotated files already there go at the next rotation.
    int64_t threshold = getTime() - static_cast<int64_t>(logKeepDays.getValue()) * TicksPerDay;
    os::DirEnum entries(dir.str());
    while (const char* name = entries.next()) {
      if (isRotatedName(name, base.str()) && fileGetTime(entries.fullPath()) < threshold)
        fileRemoveNoThrow(entries.fullPath());
    }
    // Nothing is in the way, so the caller may start a new file.
    if (!fileExistsNoThrow(target))
      return true;
    struct tm tm;
    timeToLocalTm(&tm, fileGetTime(target));
    // Must start as an empty string, because strBufAppendF adds to what is there.
    char name[512] = "";
    strBufAppendF(name, "%s.%04d%02d%02d%02d%02d%02d", base.str(), tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    String rotated = uniqueFileName(dir.str(), name, "(", ")", 99);
    fileRename(target, rotated.str());
    return true;
  } catch (const Exception&) {
    // The failure may have come before or after the rename, so the disk is asked whether the file
    // is still there.
    return !fileExistsNoThrow(target);
  }
}

// Returns terminal colour codes: levels above 30 keep the default, 11 to 30 are cyan, 6 to 10 red,
// and 5 or less bold red.
const char* colourOfLevel(int level) {
  if (level > 30)
    return "0";
  if (level > 10)
    return "36";
  if (level > 5)
    return "31";
  return "31;1";
}

class LogDestFileMgr : public ParameterChangedCallback {
public:
  explicit LogDestFileMgr(LogDestFile* dest_) : dest(dest_) {
    logDir.addCallback(this);
    logFile.addCallback(this);
  }
  ~LogDestFileMgr() override {
    logDir.removeCallback(this);
    logFile.removeCallback(this);
  }

  void parameterChanged(ConfigParameter*, int) override {
    // Either parameter can change the joined path, so it is built afresh whichever one called.
    // While logging is off the change is ignored, and enableFileLogging reads the current values
    // later.
    if (enabled)
      dest->setPath(logFilePath(false).str());
  }

  LogDestFile* dest;
  bool enabled = false;
};

std::unique_ptr<LogDestFile>& stderrDest() {
  static std::unique_ptr<LogDestFile> dest;
  return dest;
}

std::unique_ptr<LogDestFile>& fileDest() {
  static std::unique_ptr<LogDestFile> dest;
  return dest;
}

// createFileLogDest calls fileDest first, so this static is destroyed before the destination and
// its callbacks are gone by the time the destination is deleted.
std::unique_ptr<LogDestFileMgr>& fileMgr() {
  static std::unique_ptr<LogDestFileMgr> mgr;
  return mgr;
}

} // namespace

LogDestFile::LogDestFile(const char* name_, const char* appName_, FILE* stream)
    : LogDest(name_), appName(strDup(appName_)), hostName(os::getHostName().release()),
      file(stream, false) {
  colour = stream && colourSupported(fileno(stream));
}

LogDestFile::~LogDestFile() {
  delete[] appName;
  delete[] hostName;
  delete[] path;
}

bool LogDestFile::isUsable() {
  Lock lock(mutex);
  // A file destination without a path has nowhere to write and so does not count as usable.
  return path || file.file;
}

void LogDestFile::setPath(const char* newPath) {
  Lock lock(mutex);
  // Without this check, setting the same path again would close the file and make the next write
  // rotate it.
  if (newPath && path && strcmp(newPath, path) == 0)
    return;
  file.reset(nullptr, true);
  delete[] path;
  path = strDup(newPath);
  headerWritten = false;
  // Colour was judged for the stream given to the constructor, and a file gets none.
  colour = false;
}

void LogDestFile::setMaxSize(int64_t bytes) {
  Lock lock(mutex);
  maxSize = bytes;
  // Lets write go on after the size limit closed the file; the next line then opens the path again
  // and rotates the full file.
  closedForSize = false;
}

void LogDestFile::reopenIfMoved() {
  Lock lock(mutex);
  if (!path || !file.file)
    return;
  try {
    // When the path still leads to the open file there is nothing to do. Otherwise something else
    // has moved or replaced it, and lines would go on into the moved file.
    if (fileIsSameAsFd(fileno(file.file), path))
      return;
  } catch (const Exception&) {
    return;
  }
  file.reset(nullptr, true);
  open();
  headerWritten = false;
}

void LogDestFile::setHeader(const char* text) {
  headerText = text;
}

void LogDestFile::setRedirectStderr(bool redirect) {
  // Read only when open succeeds, so it has no effect on a file that is already open.
  redirectStderr = redirect;
}

void LogDestFile::openAt(const char* target) {
  // Only a regular file is moved aside and replaced: a mistaken setting must never move a
  // directory, and a FIFO or device is not a log file.
  struct stat info;
  // A path that cannot be examined passes this check, since a new log file does not exist yet.
  if (strcmp(target, "-") != 0 && stat(target, &info) == 0 && !S_ISREG(info.st_mode))
    throw Exception(formatted, "Error opening \"%s\": not a regular file", target);
  mkDirRecursive(dirName(target).str(), true, false);
  // When the old file cannot be moved aside it is appended to, never truncated.
  bool rotated = rotate(target);
  closedForSize = false;
  file.open(target, FilePtr::Write, rotated ? 0 : FilePtr::Append);
}

bool LogDestFile::open() {
  if (!path || !*path)
    return false;
  try {
    openAt(path);
  } catch (const Exception& e) {
    char text[Exception::MessageSize];
    exceptionText(text, e, nullptr);
    fprintf(stderr, "Error opening log file: %s\n", text);
    fflush(stderr);
    // Priority 0 is the built-in value. If both parameters have it, the path that just failed is
    // already the default one and a second try would be pointless.
    if (logFile.priority() > 0 || logDir.priority() > 0) {
      try {
        String fallback = logFilePath(true);
        fprintf(stderr, "Reverting to default log file %s\n", fallback.str());
        fflush(stderr);
        openAt(fallback.str());
        // Called directly and not through write, because the mutex is already held. The line
        // records in the fallback file why logging ended up there.
        writeLine(0, "LogDestFile: Error opening log file", text);
      } catch (const Exception& e2) {
        char text2[Exception::MessageSize];
        exceptionText(text2, e2, nullptr);
        fprintf(stderr, "Error opening default log file: %s\n", text2);
        fflush(stderr);
      }
    }
  }
  // Descriptor 2 now refers to the log file, so output sent straight to stderr lands there too.
  if (file.file && redirectStderr)
    dup2(fileno(file.file), 2);
  return file.file != nullptr;
}

void LogDestFile::write(int level, const char* logName, const char* text) {
  Lock lock(mutex);
  if (closedForSize)
    return;
  if (!file.file && !open())
    return;
  writeLine(level, logName, text);
}

// The file must be open and the mutex held.
void LogDestFile::writeLine(int level, const char* logName, const char* text) {
  FILE* f = file.file;
  if (!headerText.isNull() && !headerWritten) {
    DString header;
    header.append(headerText.str());
    header.wordWrap(79, 0);
    fprintf(f, "%s\n", header.str());
    headerWritten = true;
  }
  if (colour)
    setColour(f, colourOfLevel(level), false);
  int64_t now = getTime();
  if (compactLog.getValue()) {
    struct tm tm;
    timeToLocalTm(&tm, now);
    // Ten thousand ticks make a millisecond: 12,345,678 ticks are 1234 ms, which leaves 234.
    int millis = static_cast<int>((now / 10000) % 1000);
    fprintf(f, "%02d:%02d:%02d.%03d %s: %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, millis, logName,
            text);
  } else {
    timeText.setIso8601Utc(now, true);
    // The number in angle brackets is a syslog priority, facility 1 times 8 plus the severity:
    // level 0 gives 11 and level 100 gives 15.
    fprintf(f, "<%d> %s %s %s[%lld]: %s: %s\n", 8 + severityOfLevel(level), timeText.str(),
            hostName, appName, static_cast<long long>(getpid()), logName, text);
  }
  if (colour)
    setColour(f, "0", false);
  fflush(f);
  // Checked after the line is flushed, so the file can pass maxSize by part of that line. A limit
  // of 0 or less means none. Once the flag is set, write drops further lines until setMaxSize
  // clears it.
  if (maxSize > 0 && fileTellNoThrow(f) >= maxSize) {
    closedForSize = true;
    try {
      file.reset(nullptr, true);
    } catch (const Exception& e) {
      char message[Exception::MessageSize];
      exceptionText(message, e, nullptr);
      fprintf(stderr, "Error closing log file: %s\n", message);
      fflush(stderr);
    }
  }
}

void createStderrLogDest(const char* appName) {
  // The first call decides; a later one with another appName changes nothing.
  if (!stderrDest())
    stderrDest().reset(new LogDestFile("stderr", appName, stderr));
}

void createFileLogDest(const char* appName, bool enable) {
  if (fileDest())
    return;
  fileDest().reset(new LogDestFile("file", appName, nullptr));
  fileMgr().reset(new LogDestFileMgr(fileDest().get()));
  if (enable)
    enableFileLogging(true);
}

void enableFileLogging(bool enable) {
  LogDestFileMgr* mgr = fileMgr().get();
  PLAT_ASSERT(mgr);
  if (mgr->enabled == enable)
    return;
  // Set before the path, and kept so that parameterChanged knows whether to follow later changes.
  mgr->enabled = enable;
  mgr->dest->setPath(enable ? logFilePath(false).str() : nullptr);
}

LogDestFile* getFileLogDest() {
  return fileDest().get();
}

// Maps log levels to syslog severities, where a lower number is more serious: 3 is error, 4
// warning, 5 notice, 6 informational and 7 debug. Level 30 is still 6, and 31 is 7.
int severityOfLevel(int level) {
  if (level <= 0)
    return 3;
  if (level <= 5)
    return 4;
  if (level <= 10)
    return 5;
  if (level <= 30)
    return 6;
  return 7;
}

bool colourSupported(int fd) {
  const char* term = getenv("TERM");
  // TERM is tested for null before strstr reads it.
  return isatty(fd) && term &&
         (strstr(term, "xterm") || strstr(term, "ansi") || strstr(term, "color"));
}

void setColour(FILE* f, const char* code, bool flush) {
  // Sends the escape sequence for a code such as "31;1"; code "0" returns to the default.
  fprintf(f, "\033[%sm", code);
  if (flush)
    fflush(f);
}

bool isTerminal(int fd) {
  return isatty(fd);
}

} // namespace plat
