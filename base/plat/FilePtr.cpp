/*
 * Holds a stdio stream together with a flag that tells whether to close it. reset swaps in another
 * stream and closes an owned old one; open builds on it, first letting go of the current stream
 * and then installing either a borrowed standard stream or a newly opened file. readLine and
 * readAll continue from the stream's current position and need an open stream, since unlike flush
 * they do not test for null.
 */
#include "base/plat/FilePtr.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/file.h"

namespace plat {

static LogSrc vlog("FilePtr");

FilePtr::FilePtr(const char* path, int mode, int flags) : owns(true), file(nullptr) {
  open(path, mode, flags);
}

FilePtr::~FilePtr() {
  if (file && owns && fclose(file) != 0)
    vlog.error("%s", StdlibException("fclose").message);
}

void FilePtr::reset(FILE* newFile, bool newOwns) {
  FILE* old = file;
  bool ownedOld = owns;
  // The new stream is recorded before the old one is closed, so a throwing close leaves a usable
  // object. Passing the stream already held changes only its ownership.
  file = newFile;
  owns = newOwns;
  if (old && ownedOld && old != newFile && fclose(old) != 0)
    throw StdlibException("fclose");
}

void FilePtr::open(const char* path, int mode, int flags) {
  PLAT_ASSERT(mode == Read || mode == Write || mode == Update);
  reset(nullptr, true);
  if (strcmp(path, "-") == 0) {
    if (mode == Update)
      throw Exception("Invalid mode for stdin/stdout");
    reset(mode == Read ? stdin : stdout, false);
    return;
  }
  // stdioMode and openFlags describe the same access in two forms and must stay in step.
  const char* stdioMode = "r";
  int openFlags = O_RDONLY;
  if (mode == Write) {
    stdioMode = flags & Append ? "a" : "w";
    openFlags = O_WRONLY | O_CREAT | (flags & Append ? O_APPEND : O_TRUNC);
  } else if (mode == Update) {
    stdioMode = flags & Truncate ? "w+" : "r+";
    openFlags = O_RDWR | (flags & Truncate ? O_CREAT | O_TRUNC : flags & Create ? O_CREAT : 0);
  }
  if (flags & NoFollow)
    openFlags |= O_NOFOLLOW;
  // No stream is held at this point, so reset closes nothing and the errno of a failed fileOpen
  // still stands below.
  reset(fileOpen(path, openFlags, stdioMode, creationMode(flags)), true);
  if (!file && !(flags & MayFail))
    throw SystemExceptionFmt("Error opening \"%s\"", errno, path);
}

void FilePtr::flush() {
  if (file && fflush(file) != 0)
    throw StdlibException("fflush");
}

bool FilePtr::readLine(DString& out) {
  if (out.buf)
    out.buf[0] = '\0';
  out.reserve(64);
  bool readAny = false;
  while (!feof(file)) {
    int len = out.length();
    // Long lines are gathered in rounds: 63 characters fill the first 64 bytes, and the next round
    // asks for 128.
    out.reserve(len * 2 + 2);
    if (!fgets(out.buf + len, out.capacity - len, file)) {
      // fgets may have left the buffer undefined after an error, so the text read so far is
      // terminated again.
      out.buf[len] = '\0';
      if (feof(file))
        break;
      throw SystemException("Error reading from file", errno);
    }
    readAny = true;
    int end = out.length();
    if (end > 0 && out.buf[end - 1] == '\n') {
      out.buf[end - 1] = '\0';
      break;
    }
  }
  out.repairUtf8();
  return readAny;
}

MBuf<unsigned char> FilePtr::readAll(int maxSize) {
  off_t length = fileGetLength(file);
  if (length > maxSize)
    throw Exception(formatted, "Error: file is too large (%lld > %d)",
                    static_cast<long long>(length), maxSize);
  std::unique_ptr<unsigned char[]> block(length > 0 ? new unsigned char[length] : nullptr);
  size_t got = length > 0 ? fread(block.get(), 1, length, file) : 0;
  // An empty file ends up here too, as got is 0 without a read.
  if (got == 0 || ferror(file))
    throw StdlibException("Reading from file failed");
  // A file that shrank, or a stream that was not at its start, must not hand out bytes that
  // were never read.
  if (got < static_cast<size_t>(length))
    throw Exception(formatted, "Reading from file failed: %lld of %lld bytes",
                    static_cast<long long>(got), static_cast<long long>(length));
  MBuf<unsigned char> result;
  result.adopt(static_cast<int>(length), block.release());
  return result;
}

} // namespace plat
