// A file held under a lockf() lock for the object's lifetime and removed at its end (while its
// path still names it); in test-only mode it tells whether another process holds such a lock.
#pragma once

namespace os {

class LockFile {
public:
  // Normal mode: fd is -1 when another process holds the lock, else the lock is ours and the
  // file holds contents. The file is created, or an existing one taken over only when it is a
  // regular file of this user with a single link; anything else at the path throws, untouched.
  // Test-only mode: fd is not -1 exactly when another process holds it.
  LockFile(const char* path, const char* contents, bool testOnly, bool makePrivate);
  // A pid file: normal mode, mode 0644, contents "<pid>\n".
  explicit LockFile(const char* path);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Closes the descriptor (and so drops the lock) without removing the file.
  void close();

  int fd = -1;
  char* path = nullptr;

private:
  void init(const char* path, const char* contents, bool testOnly, bool makePrivate);
  void lock(const char* path, const char* contents, bool testOnly, bool makePrivate);
};

} // namespace os
