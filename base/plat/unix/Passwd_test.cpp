/*
 * Tests account lookups against the system's own passwd database: uid 0 must be root in both
 * directions, and a uid without an account must give the default text or a SystemException.
 */
#include "base/plat/unix/Passwd.h"

#include <cerrno>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "testsupport/ForkedChild.h"

namespace {

TEST(Passwd, LookupByUidAndName) {
  os::Passwd pw;
  pw.buffer.wipe = true;
  pw.lookup(false, nullptr, 0);
  EXPECT_TRUE(pw.found);
  EXPECT_STREQ(pw.pw.pw_name, "root");
  pw.lookup(true, "root", 0);
  EXPECT_EQ(pw.pw.pw_uid, 0u);
  EXPECT_STREQ(pw.nameOfUid(0, "?"), "root");
  EXPECT_STREQ(pw.nameOfUid(testsupport::unusedUid, "?"), "?");
}

TEST(Passwd, Failures) {
  os::Passwd pw;
  try {
    pw.lookup(false, nullptr, testsupport::unusedUid);
    FAIL() << "no exception";
  } catch (const plat::SystemException& e) {
    EXPECT_EQ(std::string(e.message), "getpwuid(" + std::to_string(testsupport::unusedUid) +
                                          "): account not found");
    // No system call failed here, the account is merely absent, so the code is 0, unlike the
    // EINVAL for a null name below.
    EXPECT_EQ(e.errorCode, 0);
    EXPECT_FALSE(pw.found);
  }
  try {
    pw.lookup(true, nullptr, 0);
    FAIL() << "no exception";
  } catch (const plat::SystemException& e) {
    EXPECT_EQ(std::string(e.message).rfind("getpwnam(<null>): ", 0), 0u);
    // ": null name" has 11 characters, so this requires the message to end with it.
    EXPECT_EQ(std::string(e.message).find(": null name"), std::string(e.message).size() - 11);
    EXPECT_EQ(e.errorCode, EINVAL);
  }
}

} // namespace
