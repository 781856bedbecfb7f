// What a process running as root may trust: files and folders that belong to root and that no
// other account can write, and folders reached from "/" through such folders only.
#pragma once

#include <sys/stat.h>

namespace os {

// Whether st is a folder (folder set) or a regular file that belongs to root and has no group or
// other write bit. With a POSIX access ACL the group bits are the ACL's mask, which bounds the
// owning group and every named entry, so any entry that lets another account write shows here.
bool rootAlone(const struct stat& st, bool folder);

// Throws plat::Exception "<path> is not a folder (or file) of root that only root can write"
// unless path itself (a link is not followed) passes rootAlone, and plat::SystemException
// "lstat(<path>)" when it cannot be looked at.
void requireRootAlone(const char* path, bool folder);

// Opens the folder path (O_PATH, close-on-exec) by a walk from "/" (a relative path starts at the
// current folder's physical path), one component at a time through the descriptors of the folders
// walked. The folder and every folder on the way must pass rootAlone, except that a sticky folder
// of root (such as /tmp) may be on the way: nobody else can rename or remove root's entries in it.
// A link on the way is followed only when it belongs to root. Throws the text of requireRootAlone,
// "<path> is a link that does not belong to root", or the system error of a component.
int openRootAloneFolder(const char* path);

} // namespace os
