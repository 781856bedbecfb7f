// What a process running as root may trust: files and folders that belong to root and that no
// other account can write, reached from "/" through links of root only.
#pragma once

#include <sys/stat.h>

#include <string>

namespace os {

// Whether st is a folder (folder set) or a regular file that belongs to root and has no group or
// other write bit. With a POSIX access ACL the group bits are the ACL's mask, which bounds the
// owning group and every named entry, so any entry that lets another account write shows here.
bool rootAlone(const struct stat& st, bool folder);

// Throws plat::Exception "<path> is not a folder (or file) of root that only root can write" (for
// a file followed by the advice to replace it rather than change its mode) unless what fd has
// open (path names it in the text) passes rootAlone, and plat::SystemException "fstat(<path>)"
// when it cannot be looked at.
void requireRootAlone(int fd, const char* path, bool folder);

// Which folders a walk (openByWalk) may pass through.
enum class WalkFolders {
  // Every folder on the way passes rootAlone, or is a sticky folder of root (such as /tmp), in
  // which nobody else can rename or remove root's entries. The folder that holds a file (anything
  // but a folder) the walk ends at passes rootAlone itself: another account can move a file of
  // root into a sticky folder.
  rootAlone,
  // Any folder: the caller judges only what the walk ends at.
  any,
};

// Opens what path names with O_PATH (close-on-exec) by a walk from "/" (a relative path starts at
// the current folder's physical path), one component at a time through the descriptors of the
// folders walked, so that nothing renamed meanwhile leads elsewhere. No component is opened for
// reading or writing: a FIFO or a device is never opened. A link anywhere, the last component
// included, is followed only when it belongs to root, its target walked by the same rules (40
// links at most, as the kernel allows). What the walk ends at is the caller's to judge (fstat);
// when reached is given it gets its physical path. Throws "<folder> is not a folder of root that
// only root can write", "<path> is a link that does not belong to root", or plat::SystemException
// "open(<path>)" with the error of the component that failed.
int openByWalk(const char* path, WalkFolders folders, std::string* reached = nullptr);

// openByWalk with WalkFolders::rootAlone, where the folder reached must pass rootAlone itself
// (throwing as requireRootAlone does, with its physical path).
int openRootAloneFolder(const char* path);

// openByWalk with WalkFolders::rootAlone, where what is reached must be a regular file that passes
// rootAlone (throwing as requireRootAlone does, with its physical path).
int openRootAloneFile(const char* path);

} // namespace os
