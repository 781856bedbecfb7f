// A private /dev for the daemon's tests, so that whatever listens at /dev/log is the test's and no
// system logger is involved.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testsupport/TempDir.h"

namespace testsupport {

// Gives the calling process a mount namespace of its own in which /dev is the folder dir/dev
// (made when missing), holding the real /dev/null and whatever the test put there.
inline bool privateDev(const TempDir& dir) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  std::string dev = dir / "dev";
  std::string null = dev + "/null";
  return (mkdir(dev.c_str(), 0755) == 0 || errno == EEXIST) &&
         close(open(null.c_str(), O_CREAT | O_WRONLY, 0666)) == 0 &&
         mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) == 0;
}

// A datagram socket bound at path; -1 when that cannot be made.
inline int boundDatagramSocket(const std::string& path) {
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (sock < 0 || path.size() >= sizeof(addr.sun_path))
    return -1;
  strcpy(addr.sun_path, path.c_str());
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

} // namespace testsupport
