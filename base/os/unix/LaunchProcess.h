// Starting child processes: the detaching double fork, and the exec-error record with which a
// child reports a failure between fork and exec to its parent.
// Library: qiv_io (base/os holds units of qiv_base and of qiv_io).
#pragma once

namespace os {

// Writes the exec-error record (U32 error number, big-endian; U8 text length; the text, cut at
// 255 bytes) to *errorFd with one write() and ends the process with _exit(1).
[[noreturn]] void reportExecError(int* errorFd, int error, const char* text);

// Detaches by a double fork. The caller waits for the middle child and gets false; the
// grandchild, leader of a new session and owned by init, gets true. When the second fork fails
// the middle child reports "fork" to errorFd when one is given, else prints it to stderr, and
// exits with 1. A failing first fork throws SystemException "fork".
bool forkDetached(int* errorFd);

// Makes descriptors 0, 1 and 2 valid: each closed one becomes an inheritable descriptor of
// "/dev/null", so that nothing opened later takes its number.
void ensureStdFds();

} // namespace os
