// A connected pair of Unix stream sockets, closed by the destructor.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testsupport {

struct SocketPair {
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) < 0)
      throw std::runtime_error("socketpair");
  }
  ~SocketPair() {
    closeEnd(0);
    closeEnd(1);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  void setNonBlocking(int end) { fcntl(fd[end], F_SETFL, fcntl(fd[end], F_GETFL) | O_NONBLOCK); }
  void setSendBuffer(int end, int bytes) {
    setsockopt(fd[end], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  }
  void closeEnd(int end) {
    if (fd[end] >= 0)
      close(fd[end]);
    fd[end] = -1;
  }
  // Writes all of data to the given end, which must be blocking.
  void send(int end, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      ssize_t n = write(fd[end], p, len);
      if (n <= 0)
        throw std::runtime_error("write");
      p += n;
      len -= n;
    }
  }

  // Everything the given end, which must be non-blocking, can read now.
  std::string receiveAvailable(int end) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd[end], buf, sizeof(buf))) > 0)
      got.append(buf, n);
    return got;
  }

  int fd[2] = {-1, -1};
};

} // namespace testsupport
