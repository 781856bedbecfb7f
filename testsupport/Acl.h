// POSIX access ACLs for tests, set through the extended attribute the kernel reads, so that no
// ACL library or tool is needed.
#pragma once

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>

namespace testsupport {

// Gives the account uid read and write access to path through a named ACL entry (the owner keeps
// read-write, the group and others read). False, with errno, when the file system refuses
// (ENOTSUP: no ACLs there).
inline bool grantWriteAcl(const char* path, uid_t uid) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  constexpr uint32_t undefinedId = 0xffffffff;
  // The kernel's format: a version, then entries in tag order (owner, named users, group, mask,
  // others).
  struct {
    uint32_t version = 2;
    Entry entries[5] = {{0x01, 6, undefinedId},
                        {0x02, 6, 0},
                        {0x04, 4, undefinedId},
                        {0x10, 6, undefinedId},
                        {0x20, 4, undefinedId}};
  } acl;
  static_assert(sizeof(acl) == 4 + 5 * 8, "the kernel's layout has no padding");
  acl.entries[1].id = uid;
  return setxattr(path, "system.posix_acl_access", &acl, sizeof(acl), 0) == 0;
}

// Drops the access ACL of path, if any.
inline void removeAcl(const char* path) {
  removexattr(path, "system.posix_acl_access");
}

} // namespace testsupport
