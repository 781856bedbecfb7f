// Descriptor creation and socket options: every new descriptor is close-on-exec, the process is
// prepared once for socket use (SIGPIPE ignored, at most 1024 open files for select()), and
// launched children get the process's original settings back.
#pragma once

namespace io {
class IpInfo;
}

namespace os {

// Ignores SIGPIPE when it has its default action and caps the soft RLIMIT_NOFILE at 1024,
// remembering the limits found. Failures are logged only.
void initSocketUtil();
// initSocketUtil once per process.
void ensureSocketUtil();
// For a child about to exec: SIGPIPE back to SIG_DFL and, with restoreLimit, the soft limit that
// the process started with. Failures are ignored.
void restoreSocketDefaults(bool restoreLimit);

// socket() made close-on-exec; -1 with errno set on failure.
int createSocket(int family, int type, int protocol);
// Two connected close-on-exec AF_UNIX stream sockets.
void createSocketPair(int fds[2]);
// fds[0] is the read end, fds[1] the write end; both close-on-exec.
void createPipe(int fds[2]);
// Duplicates fd onto target as a close-on-exec descriptor; fd equal to target is EINVAL.
void dup2NonInheritable(int fd, int target);
bool tryDup2NonInheritable(int fd, int target);

// A socket of the address's family bound to it (SO_REUSEADDR for streams, IPv6 only for AF_INET6).
int bindSocket(const io::IpInfo& addr, int type, bool reusePort);
// A socket connected, or (not blocking) still connecting, to addr.
int connectSocket(const io::IpInfo& addr, int type, bool blocking);
void connectSocketFd(int sock, const io::IpInfo& addr, int type);
// A new close-on-exec connection, or -1 when there is nothing to take now.
int acceptSocket(int listenSock);

// Raises SO_RCVBUF or SO_SNDBUF towards size, lowering the wish by a fifth while the kernel
// lacks memory; returns the size in force.
int setSocketBufferSize(int sock, int size, int option, const char* optionName);
void setRecvBufferSize(int sock, int size);
void setSendBufferSize(int sock, int size);

// The DSCP code point that new IP sockets are marked with; 0 or less marks none.
void setDscp(int value);
void applyDscp(int sock);
void applyDscpIfOpen(int sock);
// Probe (or do) path-MTU discovery when enabling, don't when disabling.
bool setPmtuDiscovery(int sock, int family, bool enable);

} // namespace os
