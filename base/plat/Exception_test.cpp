/*
 * Pins down the text, label and error number that the exception constructors leave in their public
 * fields, and how checkSysCall and exceptionText build on them. The exceptions are mostly
 * constructed and inspected directly instead of being thrown. Several expected texts call strerror
 * or compare only a prefix, so the wording of the system's error text stays open while the frame
 * around it is fixed.
 */
#include "base/plat/Exception.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Exception, LiteralTextIsNotAFormat) {
  plat::Exception e("100% %s sure");
  EXPECT_STREQ(e.message, "100% %s sure");
  EXPECT_STREQ(e.type, "");
  EXPECT_STREQ(plat::Exception(nullptr).message, "");
}

TEST(Exception, FormattedText) {
  plat::Exception e(plat::formatted, "Parameter %s not found", "Log");
  EXPECT_STREQ(e.message, "Parameter Log not found");
}

TEST(Exception, LongAsciiMessageKeepsFirst255Bytes) {
  std::string text(300, 'x');
  plat::Exception e(text.c_str());
  // The 256-byte array needs one byte for the terminating zero, so 300 characters are cut to 255.
  EXPECT_EQ(strlen(e.message), 255u);
}

TEST(Exception, CutNeverSplitsAUtf8Character) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    size_t asciiPrefix;
    size_t expectedLength;
  };
  // 255 bytes fit: the euro sign that would straddle byte 255 is dropped whole.
  for (Case c : {Case{253, 253}, Case{254, 254}, Case{252, 255}}) {
    // With 253 letters the first euro sign would need bytes 254 to 256, one more than fits, so the
    // length stays 253. With 252 letters it ends exactly at byte 255 and is kept.
    std::string text(c.asciiPrefix, 'a');
    for (int i = 0; i < 4; ++i)
      text += euro;
    plat::Exception e(text.c_str());
    EXPECT_EQ(strlen(e.message), c.expectedLength) << "prefix " << c.asciiPrefix;
    // The formatted constructor must cut at the same place as the literal one.
    plat::Exception f(plat::formatted, "%s", text.c_str());
    EXPECT_STREQ(f.message, e.message);
  }
}

TEST(SystemException, MessageAndLabel) {
  plat::SystemException e("select", 0);
  EXPECT_STREQ(e.message, "select: Success (0)");
  EXPECT_STREQ(e.type, "System-0");
  EXPECT_EQ(e.errorCode, 0);

  // An empty operation text drops the ": " separator too, so the message starts with the error
  // text.
  plat::SystemException noOperation("", EACCES);
  std::string message = noOperation.message;
  EXPECT_EQ(message, std::string(strerror(EACCES)) + " (13)");

  plat::SystemException unknown("op", 123456);
  EXPECT_STREQ(unknown.message, "op: Unknown error (123456)");
  EXPECT_STREQ(unknown.type, "System-123456");
}

TEST(SystemException, FormattedForms) {
  plat::SystemExceptionFmt fmt("mkDir(%s)", ENOENT, "/x");
  EXPECT_EQ(std::string(fmt.message), "mkDir(/x): " + std::string(strerror(ENOENT)) + " (2)");
  // StdlibException takes no error number but reads errno itself, so it is set just before.
  errno = EPERM;
  plat::StdlibException std("fileRename(%s,%s)", "a", "b");
  EXPECT_EQ(std.errorCode, EPERM);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(std::string(std.message).rfind("fileRename(a,b): ", 0), 0u);
}

TEST(SystemException, CheckSysCall) {
  EXPECT_EQ(plat::checkSysCall(7, "stat(%s)", "x"), 7);
  errno = ENOENT;
  try {
    plat::checkSysCall(-1, "stat(%s)", "/nowhere");
    FAIL() << "no exception";
  } catch (const plat::SystemException& e) {
    EXPECT_EQ(e.errorCode, ENOENT);
    EXPECT_EQ(std::string(e.message).rfind("stat(/nowhere): ", 0), 0u);
  }
}

TEST(Exception, OtherLabels) {
  plat::DynamicFnLoadFailed d("Xfixes", "XFixesGetCursorImage");
  EXPECT_STREQ(d.message, "Function XFixesGetCursorImage not found in Xfixes library");
  EXPECT_STREQ(d.type, "DynamicFnLoadFailed");
  EXPECT_STREQ(plat::TimedOut().type, "TimedOut");
}

TEST(Exception, ExceptionText) {
  char out[plat::Exception::MessageSize];
  plat::exceptionText(out, plat::SystemException("open", ENOENT), nullptr);
  EXPECT_EQ(std::string(out).rfind("[System-2] open: ", 0), 0u);
  plat::exceptionText(out, plat::Exception("plain"), nullptr);
  EXPECT_STREQ(out, "plain");
  plat::exceptionText(out, plat::Exception(""), "fallback");
  EXPECT_STREQ(out, "fallback");
  plat::exceptionText(out, plat::Exception(""), nullptr);
  EXPECT_STREQ(out, "");
}

} // namespace
