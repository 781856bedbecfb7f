// What the run-time binding of the X extension libraries (extensionBinding.cpp) has found, where
// callers choose between two libraries for one request.
#pragma once

namespace tx {

// Whether X-Resource's XCB library (libxcb-res) and each function of it the desktop walk calls
// are at hand.
bool xcbClientIdsBound();

} // namespace tx
