/*
 * Overwrites one file twice, first with a commit and then with a writer that throws, and checks
 * the target after each.
 */
#include "base/rdr/TransactedFileOutStream.h"

#include <string>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "base/plat/file.h"
#include "testsupport/TempDir.h"

using testsupport::readFile;

namespace {

TEST(TransactedFileOutStream, CommitReplacesTheTargetAndAbortLeavesIt) {
  testsupport::TempDir tmp;
  std::string target = tmp.write("conf", "old");
  std::string big(40000, 'n');
  {
    rdr::TransactedFileOutStream out(target.c_str(), 0);
    out.writeBytes(big.data(), static_cast<int>(big.size()));
    // Writing only goes to the temporary file until the commit.
    EXPECT_EQ("old", readFile(target));
    out.commit();
  }
  EXPECT_EQ(big, readFile(target));

  try {
    rdr::TransactedFileOutStream out(target.c_str(), 0);
    out.writeBytes("x", 1);
    // Unwinding destroys out before any commit, so the x must not reach the target, and no
    // temporary file may stay behind.
    throw plat::Exception("writer failed");
  } catch (plat::Exception&) {
  }
  EXPECT_EQ(big, readFile(target));
  EXPECT_FALSE(plat::fileExists((target + ".tmp").c_str()));
}

} // namespace
