// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/ErrorCatcher.h"

#include <string>
#include <vector>

#include "testsupport/LogCapture.h"
#include "testsupport/ToolkitDisplay.h"

namespace {

using testsupport::vanishedWindow;

// NextRequest is the serial the next request will get, so one less is the last one issued. With 9
// next and 7 last processed, 8 != 7 says that request 8 is still unanswered.
bool outstanding() {
  return NextRequest(tx::dpy) - 1 != LastKnownRequestProcessed(tx::dpy);
}

std::string errorText(int code) {
  char text[128];
  XGetErrorText(tx::dpy, code, text, sizeof text);
  return text;
}

TEST(ErrorCatcher, ErrorsOfTheScopeAreLoggedAndTheLastOneThrown) {
  Window gone = vanishedWindow();
  testsupport::LogRouting routing("ErrorCatcher:testlog:200");
  {
    tx::ErrorCatcher quiet(100);
    XSync(tx::dpy, False);
    EXPECT_NO_THROW(quiet.check("nothing", false));
  }
  EXPECT_TRUE(testsupport::testLog().lines.empty());

  tx::ErrorCatcher scope(100);
  // Two different errors tell the last from the first: code 3 is stored, then overwritten by 4,
  // while both are logged.
  XMapWindow(tx::dpy, gone);           // BadWindow
  XFreePixmap(tx::dpy, Pixmap(gone));  // BadPixmap
  try {
    scope.check("Freeing", false);
    FAIL();
  } catch (const tx::XErrorException& e) {
    EXPECT_EQ(e.errorCode, BadPixmap);
    EXPECT_EQ(std::string(e.message), "Freeing: " + errorText(BadPixmap) + " (4)");
    EXPECT_STREQ(e.type, "XError");
  }
  EXPECT_EQ(testsupport::testLog().linesOf("ErrorCatcher"),
            (std::vector<std::string>{"100|X Error: " + errorText(BadWindow) + " (3)",
                                      "100|X Error: " + errorText(BadPixmap) + " (4)"}));
  // The code is kept.
  EXPECT_THROW(scope.check("", false), tx::XErrorException);
}

TEST(ErrorCatcher, TheInnermostScopeAloneReceivesErrors) {
  Window gone = vanishedWindow();
  tx::ErrorCatcher outer(100);
  {
    tx::ErrorCatcher inner(100);
    // No explicit sync follows: the destructor of inner waits, so the error arrives while inner is
    // still on top.
    XMapWindow(tx::dpy, gone);
  }
  EXPECT_NO_THROW(outer.check("outer", false));
  {
    tx::ErrorCatcher inner(100);
    XFreePixmap(tx::dpy, Pixmap(gone));
    XSync(tx::dpy, False);
    EXPECT_EQ(inner.errorCode, BadPixmap);
    XMapWindow(tx::dpy, gone);
    XSync(tx::dpy, False);
    EXPECT_EQ(inner.errorCode, BadWindow);
  }
  // An error made before a scope goes to the scope in force then.
  XMapWindow(tx::dpy, gone);
  {
    // The constructor waits before it puts itself on top, so the pending BadWindow reaches outer,
    // as the last expectation shows.
    tx::ErrorCatcher late(100);
    XSync(tx::dpy, False);
    EXPECT_EQ(late.errorCode, 0);
  }
  EXPECT_EQ(outer.errorCode, BadWindow);
}

// XNoOp has no reply, so it stays outstanding until something waits for it. Unchecked, syncOnExit
// keeps its default of true and the destructor waits; after check with false it does not, and the
// request is still outstanding.
TEST(ErrorCatcher, AScopeWaitsAtItsEndUnlessCheckSaidNot) {
  testsupport::toolkitDisplay();
  for (bool checked : {false, true}) {
    {
      tx::ErrorCatcher scope(100);
      if (checked)
        scope.check("", false);
      XNoOp(tx::dpy);
      EXPECT_TRUE(outstanding());
    }
    EXPECT_EQ(outstanding(), checked);
    XSync(tx::dpy, False);
  }
}

TEST(ErrorCatcherDeathTest, LeavingScopesOutOfOrderIsFatal) {
  testsupport::toolkitDisplay();
  // outer is deleted while curr is inner, which trips the assertion in the destructor.
  EXPECT_DEATH(
      {
        auto* outer = new tx::ErrorCatcher(100);
        tx::ErrorCatcher inner(100);
        delete outer;
      },
      "curr == this");
}

TEST(ErrorCatcher, AnExceptionTextIsCutAtTheMessageSize) {
  testsupport::toolkitDisplay();
  std::string longContext(300, 'c');
  tx::XErrorException e(BadWindow, longContext.c_str());
  EXPECT_EQ(strlen(e.message), size_t(plat::Exception::MessageSize - 1));
  // An empty context adds neither text nor the ": " separator.
  EXPECT_EQ(tx::XErrorException(BadAccess, "").message,
            errorText(BadAccess) + " (" + std::to_string(BadAccess) + ")");
}

} // namespace
