// Reaching the processes below this process's children through handles that each name one
// process alone (pidfds): a handle taken on a number keeps naming that process, whatever the
// kernel gives the number to once the process has been reaped.
#pragma once

#include <functional>
#include <vector>

#include "base/os/unix/Subreaper.h"

namespace os {

// Whether the kernel gives such handles (pidfd_open and pidfd_send_signal, Linux 5.3 and later).
bool processHandlesAvailable();

// Calls reach with every process that listing shows below children (unreaped children of this
// process) and a handle on it, parents before their children, never with a process outside
// their tree. Each handle is taken before the process's parent is read again from /proc, and that
// parent must be this process, one of children, or a process reached before in this call whose
// handle has not reported its end; a process that fails this (it has moved or ended, or its number
// was given anew) is left to the next listing, as is one that no handle could be opened on
// (the descriptor limit reached). A process whose parent reach has ended is reached when it has
// been handed to this process, a child subreaper. The handle is valid during the call only.
void reachDescendants(const std::vector<ProcStat>& listing, const std::vector<int>& children,
                      const std::function<void(int pid, int handle)>& reach);

// Sends signal to the process a handle names; false, with errno set, when that fails.
bool signalByHandle(int handle, int signal);

} // namespace os
