// The "stderr" and "file" log destinations: syslog-style or compact lines, ANSI colour on
// terminals, a header per stream, rotation of the old file at every open and retention by age.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/plat/DString.h"
#include "base/plat/FilePtr.h"
#include "base/plat/LogDest.h"
#include "base/plat/unix/Threading.h"

namespace plat {

class LogDestFile : public LogDest {
public:
  // A given stream is not owned; colour is on when it is a terminal that understands colour.
  LogDestFile(const char* name, const char* appName, FILE* stream);
  ~LogDestFile() override;

  void write(int level, const char* logName, const char* text) override;
  // A path or an open stream makes the destination usable, even while the file cannot be opened.
  bool isUsable() override;

  // A different path closes the current file; the next line opens (and rotates) the new one.
  void setPath(const char* path);
  // Lines are dropped once the file reaches bytes (0: no limit) until the path changes.
  void setMaxSize(int64_t bytes);
  // Reopens the path when the open file was moved away from it.
  void reopenIfMoved();

  // The text written at the head of every stream (word-wrapped at 79 columns).
  static void setHeader(const char* text);
  // Makes every opened file the process's stderr as well.
  static void setRedirectStderr(bool redirect);

  char* appName;
  char* hostName;
  Mutex mutex;
  char* path = nullptr;
  DString timeText;
  FilePtr file;
  bool closedForSize = false;
  int64_t maxSize = 0;
  bool headerWritten = false;
  bool colour = false;

private:
  bool open();
  void openAt(const char* target);
  void writeLine(int level, const char* logName, const char* text);
};

void createStderrLogDest(const char* appName);
void createFileLogDest(const char* appName, bool enable);
// Gives the "file" destination the path of LogDir and LogFile, or none.
void enableFileLogging(bool enable);
LogDestFile* getFileLogDest();

// The syslog severity (3 error to 7 debug) of a log level.
int severityOfLevel(int level);

bool colourSupported(int fd);
void setColour(FILE* f, const char* code, bool flush);
bool isTerminal(int fd);

} // namespace plat
