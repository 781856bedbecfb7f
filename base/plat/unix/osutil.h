// Small services over Linux and glibc: host name, environment, stack traces, operating-system
// description, the per-user temporary directory, descriptor flags and the program's own path.
#pragma once

#include <vector>

#include "base/plat/DString.h"
#include "base/plat/String.h"

namespace os {

// gethostname() cut at the first '.'; "" when it fails. Never throws.
plat::String getHostName();
int setEnv(const char* name, const char* value);
int unsetEnv(const char* name);
// Ends the environment array at its first entry; the strings are not freed.
char** clearEnv();

// Makes a variable look empty while the object lives; restore() puts it back if nobody else
// changed it meanwhile.
class EnvHider {
public:
  explicit EnvHider(const char* name);
  void restore();

  const char* name;
  char* value = nullptr;
  char saved = 0;
};

// Appends "%2d %s" for every frame of the calling thread but the collecting one (at most 62).
void getStackTrace(std::vector<plat::String>& lines);

// "Linux <release up to its first '-'>", or the text of the uname failure.
plat::String getOsName();
void getOsArch(char (&out)[32]);

const char* getTmpRoot();
// "/tmp/.<pathComp>-<id>"; with a null id the effective uid, and the directory is made private.
plat::DString getUserTempDir(const char* id = nullptr);

// Clears (inheritable) or sets FD_CLOEXEC; false when F_GETFD fails or F_SETFD fails, in which
// case closeOnError closes fd (errno kept).
bool trySetInheritable(int fd, bool inheritable, bool closeOnError);
void setInheritable(int fd, bool inheritable, bool closeOnError);
bool getInheritable(int fd);
// Replaces the file status flags with O_NONBLOCK alone, or with none.
void setBlocking(int fd, bool blocking);
// A close-on-exec duplicate of fd.
int dupNonInheritable(int fd);
void closeFd(int fd);

// The canonical path of the running program, cached on first use.
const char* getProgramPath();
plat::String getProgramDir();
plat::String getProgramPathCompDir();
// A helper program: beside the running program first, then in PATH when searchPath is set.
// Null name: the program itself. Throws ENOENT "<name> does not exist or is not executable"
// when nothing is found and mustExist is set.
plat::String findProgram(const char* name, bool mustExist, bool searchPath);
// path itself when it contains '/', else the first PATH entry that exists; null when that is not
// an executable regular file.
plat::String findExecutable(const char* path, bool searchPath);

} // namespace os
