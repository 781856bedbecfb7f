/*
 * Walks a directory stream and keeps one path buffer, whose directory part stays while next()
 * swaps the name behind it.
 */
#include "base/plat/unix/DirEnum.h"

#include <cerrno>
#include <cstring>

#include "base/plat/Exception.h"
#include "base/plat/strutil.h"

namespace os {

DirEnum::DirEnum(const char* dirPath) : dir(opendir(dirPath)) {
  if (!dir)
    throw plat::StdlibException("opendir(%s)", dirPath);
  path.append(dirPath);
  if (!plat::strEndsWith(dirPath, "/"))
    path.append("/");
  dirLen = path.length();
}

DirEnum::~DirEnum() {
  closedir(dir);
}

const char* DirEnum::next() {
  // Cuts the previous name off, so the append below starts right after the slash.
  path.buf[dirLen] = '\0';
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    entry = readdir(dir);
    if (!entry) {
      if (errno != 0)
        throw plat::SystemException("readdir", errno);
      return nullptr;
    }
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      break;
  }
  path.append(entry->d_name);
  return entry->d_name;
}

const char* DirEnum::name() const {
  return entry ? entry->d_name : nullptr;
}

const char* DirEnum::fullPath() const {
  return entry ? path.get() : nullptr;
}

} // namespace os
