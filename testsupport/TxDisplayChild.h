// Runs a piece of an X11 toolkit test in a forked child whose toolkit display (tx::dpy) is a
// given server: the toolkit opens its one connection once per process, so each server a test
// needs gets a child of its own. Header-only; for tests of qiv_tx and above.
#pragma once

#include <cstdio>
#include <functional>

#include "testsupport/ForkedChild.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/XDisplay.h"

namespace testsupport {

// The child's failed expectations fail the test; so does an exception escaping body.
inline void onDisplayInChild(const Xvfb& server, const std::function<void()>& body) {
  ChildEnd end = runInChild([&] {
    reopenToolkitDisplay(server);
    body();
    fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_TRUE(end.exited) << "child killed by signal " << end.signal;
  EXPECT_EQ(end.code, 0) << "the child failed (99: an exception escaped)";
}

} // namespace testsupport
