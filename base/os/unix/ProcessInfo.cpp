/*
 * Reads a process's ids from its status file at construction, and its environment, command line
 * and terminal only on request. The two list readers share readEntries, which splits a
 * NUL-separated file and lets a callback decide when to stop. They need known() to hold first, so
 * a record without ids never opens those files. Parsing is kept apart from file access, so
 * parseStatus and vtNumberOfStat work on plain text.
 */
#include "base/os/unix/ProcessInfo.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "base/plat/Exception.h"
#include "base/plat/FilePtr.h"
#include "base/plat/LogSrc.h"
#include "base/plat/file.h"
#include "base/plat/numbers.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/FdInStream.h"

namespace os {

namespace {

plat::LogSrc vlog("ProcessInfo");

constexpr size_t maxEntries = 1024;
// One entry with its terminating NUL.
constexpr size_t maxEntryBytes = 8192;

// A number followed by a blank, tab, carriage return or line feed; false leaves *out alone.
bool parseField(char** cursor, int* out) {
  unsigned value;
  // strchr also finds the terminating NUL, so the end of the text needs its own test. "1000a"
  // fails at the "a".
  if (!plat::parseUInt(&value, cursor, 10) || !strchr(" \t\r\n", **cursor) || !**cursor)
    return false;
  *out = static_cast<int>(value);
  return true;
}

// "Uid:" and "Gid:" lines: the real id, then the effective one.
void parseIds(char* text, int* real, int* effective) {
  // Both numbers are read before either is stored, so a damaged line never leaves a real id
  // without its effective one.
  int r, e;
  char* cursor = text;
  if (parseField(&cursor, &r) && parseField(&cursor, &e)) {
    *real = r;
    *effective = e;
  }
}

std::string procPath(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Hands each NUL-terminated entry of a /proc file to take until take says stop; a last entry
// without its NUL counts too. Problems are logged.
void readEntries(int pid, const char* leaf, const std::function<bool(std::string&&)>& take) {
  std::string path = procPath(pid, leaf);
  int fd = plat::fileOpenFdNoThrow(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    plat::SystemException e("", errno);
    vlog.debug("Unable to open %s: %s", path.c_str(), e.message);
    return;
  }
  rdr::FdInStreamOwn in(fd, -1);
  std::string entry;
  try {
    for (;;) {
      uint8_t c;
      try {
        c = in.readU8();
      } catch (const rdr::EndOfStream&) {
        if (!entry.empty())
          take(std::move(entry));
        return;
      }
      if (c == 0) {
        if (!take(std::move(entry)))
          return;
        // The callback may or may not have moved the string away; clear gives a known empty state
        // in both cases.
        entry.clear();
        continue;
      }
      // The count includes the NUL still to come: 8191 characters fit, and one more ends the
      // reading. Entries already handed over are kept, the partial one is dropped.
      if (entry.size() + 1 >= maxEntryBytes)
        throw rdr::OutStreamFull();
      entry.push_back(static_cast<char>(c));
    }
  } catch (const plat::Exception& e) {
    vlog.error("Error reading %s: %s", path.c_str(), e.message);
  }
}

} // namespace

ProcessInfo::ProcessInfo(int pid_) {
  if (pid_ < 0)
    return;
  std::string path = procPath(pid_, "status");
  plat::FilePtr file(path.c_str(), plat::FilePtr::Read, plat::FilePtr::MayFail);
  if (!file.file)
    return;
  std::string text;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), file.file)) > 0)
    text.append(buf, n);
  parseStatus(text.c_str());
  // Set only after the file could be opened and read, so a missing process keeps pid -1.
  pid = pid_;
}

void ProcessInfo::parseStatus(const char* text) {
  for (const char* line = text; *line;) {
    const char* end = strchr(line, '\n');
    std::string copy(line, end ? end - line : strlen(line));
    char* field = copy.data();
    if (strncmp(field, "PPid:", 5) == 0) {
      char* cursor = field + 5;
      int value;
      if (plat::parseInt(&value, &cursor, 10))
        ppid = value;
    } else if (strncmp(field, "Uid:", 4) == 0) {
      parseIds(field + 4, &uid, &euid);
    } else if (strncmp(field, "Gid:", 4) == 0) {
      parseIds(field + 4, &gid, &egid);
      // Linux lists PPid and Uid before Gid, so nothing needed follows. A Uid line placed after
      // Gid would be ignored.
      break;
    }
    if (!end)
      break;
    line = end + 1;
  }
}

bool ProcessInfo::known() const {
  return pid >= 0 && ppid >= 0 && euid >= 0 && uid >= 0 && egid >= 0 && gid >= 0;
}

void ProcessInfo::readEnviron() {
  if (!env.empty() || !known())
    return;
  readEntries(pid, "environ", [this](std::string&& entry) {
    size_t equals = entry.find('=');
    // Entries without "=" or with an empty name are skipped. Only the first "=" separates, so
    // "A=b=c" stores "b=c" under "A".
    if (equals != std::string::npos && equals != 0) {
      plat::String name(entry.c_str(), static_cast<int>(equals));
      env[std::move(name)] = plat::String(entry.c_str() + equals + 1);
    }
    // Counts distinct names, so a repeated name overwrites its value without using up the limit.
    return env.size() < maxEntries;
  });
}

void ProcessInfo::readCmdLine() {
  if (!cmdLine.empty() || !known())
    return;
  readEntries(pid, "cmdline", [this](std::string&& entry) {
    cmdLine.emplace_back(entry.c_str());
    // Returning false on the 1024th string stops the reading with that string kept.
    return cmdLine.size() < maxEntries;
  });
}

int ProcessInfo::vtNumber() const {
  std::string path = procPath(pid, "stat");
  FILE* file = fopen(path.c_str(), "re");
  if (!file) {
    plat::SystemException e("", errno);
    vlog.info("Unable to open %s: %s", path.c_str(), e.message);
    return 0;
  }
  char text[4096];
  // One byte is held back for the NUL that the string functions in vtNumberOfStat rely on.
  size_t n = fread(text, 1, sizeof(text) - 1, file);
  fclose(file);
  text[n] = 0;
  return vtNumberOfStat(text);
}

int ProcessInfo::vtNumberOfStat(const char* text) {
  // The command name in parentheses may hold blanks and parentheses: the fields after it follow
  // the last ')'.
  const char* close = strrchr(text, ')');
  int ttyNr;
  // Skips the state, parent, group and session to reach the terminal number; suppressed fields do
  // not count, hence the expected result 1.
  if (!close || sscanf(close + 1, " %*c %*d %*d %*d %d", &ttyNr) != 1)
    return 0;
  // The major number is in bits 8 to 15 and the minor in the low byte: 1026 is 4 * 256 + 2 and
  // gives 2, while 34816 has major 136 and gives 0.
  return ((ttyNr >> 8) & 0xff) == 4 ? ttyNr & 0xff : 0;
}

} // namespace os
