// Ready-made uses of process launching: run and wait, run and collect the output, start detached
// with a pipe to the program's input, start with a connected socket; and two checks of program
// files (set-uid root, ELF interpreter).
#pragma once

#include <vector>

#include "base/io/IoHolder.h"
#include "base/plat/String.h"

namespace os {

class LaunchProcess;

// Output beyond this many bytes makes captureOutput fail.
constexpr int captureOutputLimit = 4 << 20;

// Runs args (args[0] looked up in PATH) with standard output on ours, and returns its exit
// status once it has ended.
int runAndWait(const std::vector<plat::String>& args);
// Starts args detached, its standard input on a pipe; returns the pipe's write end, which the
// caller owns (closing it gives the program end of file).
int launchWithPipe(const std::vector<plat::String>& args);
// Launches with the output captured (standard error discarded) and collects it until the program
// closes it, then waits for the program; the text comes back NUL-terminated and *status (when
// given) gets the exit status. timeoutMs (< 0: none) covers reading and waiting alike: when it
// runs out TimedOut "Timed out waiting for process to exit" is thrown and the child stays with the
// launcher. Output beyond captureOutputLimit throws too.
plat::String captureOutput(LaunchProcess& launcher, int* status, int timeoutMs);
// Launches with a socket pair whose child end is on every number of childFds, and returns a
// connection over the parent's end (non-blocking, closed with the connection).
io::IoHolder launchWithChannel(LaunchProcess& launcher, const std::vector<int>& childFds);

// Whether path itself (a link is not followed) is owned by root with the set-user-ID and the
// owner-execute bits. False for null.
bool isSetuidRoot(const char* path);
// The program interpreter that an ELF file names (its PT_INTERP segment), or null when it names
// none. Throws "Not an ELF file", "Unknown ELF class", "Bad ELF program headers" or "Bad ELF
// interpreter" (an offset or size outside the file, or an interpreter name over 4096 bytes), and
// the exceptions of opening and reading the file.
plat::String elfInterpreter(const char* path);

} // namespace os
