// A file held under a lockf() lock for the object's lifetime and removed at its end (while its
// name in its folder still names it); in test-only mode it tells whether another process holds
// such a lock.
#pragma once

namespace os {

class LockFile {
public:
  // The folder of path is opened once; the file is made, checked, locked and removed through it,
  // so that the folder stays the same one whatever later happens to the names on the way. With
  // rootFolder that folder must be one that only root can change (openRootAloneFolder): a file
  // that root writes and removes must not be reached through a folder another account can swap.
  // Normal mode: fd is -1 when another process holds the lock, else the lock is ours, on the file
  // that the path named once the lock was taken, and the file holds contents. The file is
  // created, or an existing one taken over only when it is a regular file of this user with a
  // single link; anything else at the path throws, untouched.
  // Only a write lock, as holders take, counts as held: an earlier file that others merely hold
  // read locks on (anyone who can read it can) is replaced by a fresh one.
  // Test-only mode: fd is not -1 exactly when another process holds the lock.
  LockFile(const char* path, const char* contents, bool testOnly, bool makePrivate,
           bool rootFolder = false);
  // A pid file: normal mode, mode 0644, contents "<pid>\n".
  explicit LockFile(const char* path, bool rootFolder = false);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Closes the descriptor (and so drops the lock) without removing the file.
  void close();

  int fd = -1;
  char* path = nullptr;
  // The folder that holds the file (O_PATH), -1 when none is open.
  int folder = -1;

  // For tests: called in normal mode between opening the file and locking it, where another
  // holder's end would otherwise be a matter of timing.
  static void (*beforeLock)();
  // For tests: called in normal mode after the lock failed because another process held it,
  // before asking whether that was a holder's lock.
  static void (*afterLockFailed)();

private:
  void init(const char* path, const char* contents, bool testOnly, bool makePrivate,
            bool rootFolder);
  void lock(const char* path, const char* contents, bool testOnly, bool makePrivate,
            bool rootFolder);
};

} // namespace os
