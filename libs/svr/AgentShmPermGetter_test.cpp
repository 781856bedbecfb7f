#include "libs/svr/AgentShmPermGetter.h"

#include <gtest/gtest.h>

#include "base/rdr/MemInStream.h"
#include "testsupport/LogCapture.h"
#include "tools/coredouble/Messages.h"

namespace svr {
namespace {

TEST(AgentShmPermGetter, TheOwnerIsKnownOnlyOnceItFitsInThirtyTwoBits) {
  testsupport::LogRouting routing("AgentAppX11:testlog:100");
  AgentShmPermGetter getter;
  EXPECT_EQ(getter.getShmPerms(), nullptr);
  EXPECT_EQ(getter.perms.mode, 0600u);

  struct Case {
    uint64_t uid, gid;
    // The owner afterwards; -1 for unknown.
    int wantUid, wantGid;
  };
  const Case cases[] = {
      {1000, 100, 1000, 100},
      // Ids beyond 32 bits are refused, not cut to their low bits (which would be root here).
      {1ull << 32, 100, 1000, 100},
      {1000, (1ull << 32) | 5, 1000, 100},
      {UINT64_MAX, UINT64_MAX, 1000, 100},
      {0, 0, 0, 0},
      // A uid of 0xFFFFFFFF leaves the owner unknown.
      {0xFFFFFFFF, 0, -1, 0},
  };
  for (const Case& c : cases) {
    coredouble::Bytes body = coredouble::body::setXServerOwner(c.uid, c.gid);
    rdr::MemInStream in(body.data(), static_cast<int>(body.size()));
    EXPECT_TRUE(getter.readMsg("SetXServerOwner", in, nullptr));
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(getter.perms.uid, static_cast<uid_t>(c.wantUid)) << c.uid;
    EXPECT_EQ(getter.perms.gid, static_cast<gid_t>(c.wantGid)) << c.gid;
    EXPECT_EQ(getter.getShmPerms(), c.wantUid == -1 ? nullptr : &getter.perms);
  }
  EXPECT_EQ(testsupport::testLog().linesOf("AgentAppX11").size(), 3u);
}

} // namespace
} // namespace svr
