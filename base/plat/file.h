// File-system calls that raise exceptions naming the operation and its arguments, and the few
// file algorithms the system needs (own path resolver, private and inherited directories, unique
// names, tree search and removal, whole-file locks, trusted-path checks).
//
// Forms ending in NoThrow return false, -1 or null instead and leave errno as the failing call set
// it. Every descriptor opened here is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "base/plat/String.h"

namespace plat {

// Queries.

// ENOENT and ENOTDIR give false; other stat() errors throw.
bool fileExists(const char* path);
bool fileExistsNoThrow(const char* path);
// Follows links; never throws.
bool isDirectory(const char* path);
int64_t fileGetSize(const char* path);
// Modification time as a time value (100-ns ticks since 1601), whole seconds.
int64_t fileGetTime(const char* path);
// Whether path names the file open on fd; a missing path gives false.
bool fileIsSameAsFd(int fd, const char* path);
String getCwd();
// Canonical absolute path: ".." is applied lexically first, then at most 20 symbolic links are
// followed by hand; every component must exist.
String realPath(const char* path);

// Changes.

void fileRemove(const char* path);
bool fileRemoveNoThrow(const char* path);
void fileRename(const char* from, const char* to);
bool fileRenameNoThrow(const char* from, const char* to);
// recursive empties the tree first, never following links; the result is that of the last rmdir().
void rmDir(const char* path, bool recursive);
bool rmDirNoThrow(const char* path, bool recursive);
void chDir(const char* path);
bool chDirNoThrow(const char* path);
// Returns whether the directory was created; an existing directory is not an error. With
// makePrivate and fixExisting an existing one must be a real directory (not a link) owned by the
// effective uid, and loses its group and other permission bits.
bool mkDir(const char* path, bool makePrivate, bool fixExisting);
// As mkDir, making missing parents (with the same privacy, never fixed) first.
bool mkDirRecursive(const char* path, bool makePrivate, bool fixExisting);
// A created directory takes its parent's owner, group and mode (masked with 07700 when
// makePrivate, else 07755); an existing one is left alone.
bool mkDirMatchParent(const char* path, bool makePrivate);
// Owner becomes the effective uid (group kept), group and other bits are cleared.
void fileMakePrivate(const char* path);
// Uses fileno(f), or path when f is null.
void fileMakePrivate(FILE* f, const char* path);
// Uses fd, or path when fd is -1.
void fileMakePrivate(int fd, const char* path);
void fileMakeSticky(const char* path);
// Copies the permission bits of path onto the open file; false when path does not exist.
bool fileCopyPerms(const char* path, int fd);
bool fileCopyPerms(const char* path, FILE* f);
// Time values, cut to microseconds; atime 0 means mtime.
void fileSetTime(const char* path, int64_t mtime, int64_t atime = 0);

// Opening and stdio input/output.

int fileOpenFd(const char* path, int flags, mode_t mode);
int fileOpenFdNoThrow(const char* path, int flags, mode_t mode);
// open() then fdopen(); null on failure (the descriptor is closed), never throws.
FILE* fileOpen(const char* path, int flags, const char* fopenMode, mode_t mode);
// Up to len bytes; at least one, else rdr::EndOfStream "End of file" or a read error.
int fileRead(FILE* f, void* buf, int len);
void fileTruncate(FILE* f, off_t len);
off_t fileTell(FILE* f);
off_t fileTellNoThrow(FILE* f);
void fileSeek(FILE* f, off_t offset, int whence);
bool fileSeekNoThrow(FILE* f, off_t offset, int whence);
// Length of the file; the position is kept.
off_t fileGetLength(FILE* f);
// A write lock over the whole file; false when another process holds one (without wait).
bool fileLock(FILE* f, bool wait);
void fileUnlock(FILE* f);

// Search and naming.

// The first dir + "/" + name that exists, or null.
String findFileInDirs(const std::vector<String>& dirs, const char* name);
// Depth-first search below dir, matches inside a subdirectory before the subdirectory itself;
// every directory is searched once, so links to ancestors cannot make it loop. Null when absent.
String findFileInTree(const char* dir, const char* name);
// dir/base.ext, else dir/base<sep>N<suffix>.ext for N = 1..maxNumber: the first that does not
// exist. The name is cleaned of '/' and control bytes. Only tested, not reserved.
String uniqueFileName(const char* dir, const char* name, const char* sep, const char* suffix,
                      int maxNumber);

// Trusted paths: every component owned by a trusted uid and writable by nobody else.

// Resolves an absolute path and checks it against the owner set {root}. With expectedTarget,
// a missing path is reported as needing to be created pointing there.
String secureRealPath(const char* path, const char* expectedTarget);
// Checks "/" and every prefix of the absolute path.
void checkPathSecure(const char* path, const std::set<uid_t>& trusted);
// Both the file (links followed) and the link itself must be owned by a trusted uid, and the
// file must have no group or other write bit.
void checkFileSecure(const char* path, const std::set<uid_t>& trusted);

} // namespace plat
