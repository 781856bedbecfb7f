// The select() wait of the descriptor streams: one descriptor, readable or writable, within a
// time-out in milliseconds that survives interrupting signals.
#pragma once

namespace rdr {

// timeoutMs < 0 waits without limit and 0 polls; a time-out from 1 to 2147483646 is waited one
// millisecond longer. Returns false when the time passed. A descriptor above 1023 throws
// SystemException "select" with EMFILE, as does any failure of select() with its errno.
bool waitForFd(int fd, bool forWrite, int timeoutMs);

// Asked before every wait and after every interruption: true gives the wait up as though its
// time had passed. The signal dispatcher sets it, so that a signal that ends the process is not
// held up by a peer that takes nothing. Null asks nothing.
void setWaitInterrupt(bool (*interrupted)());

} // namespace rdr
