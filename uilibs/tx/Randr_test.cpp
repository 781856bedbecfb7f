// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/Randr.h"

#include <string>

#include "base/plat/Exception.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TxDisplayChild.h"
#include "testsupport/Xvfb.h"

namespace {

using testsupport::LogRouting;
using testsupport::testLog;
using testsupport::Xvfb;
using testsupport::XvfbOptions;

// The mode lookup in the monitor test expects a mode of exactly this size, so the two must change
// together.
XvfbOptions smallScreen() {
  XvfbOptions options;
  options.width = 320;
  options.height = 240;
  return options;
}

// randrAvailable keeps its first answer in a function static for the life of the process. The two
// cases expect opposite answers, so each must run in a process of its own, against its own server.
TEST(RandrTest, AvailabilityIsDecidedAndLoggedOnce) {
  struct Case {
    bool withRandr;
    std::vector<std::string> log;
  };
  for (const Case& c : {Case{true, {"30|XRandr extension present - version 1.6"}},
                        Case{false, {"0|XRandr disabled / not present - display mode setting disabled"}}}) {
    XvfbOptions options = smallScreen();
    if (!c.withRandr)
      options.disabledExtensions = {"RANDR"};
    Xvfb xvfb(options);
    testsupport::onDisplayInChild(xvfb, [&] {
      // Must be in place before the first call, the only one that logs.
      LogRouting routing("Randr:testlog:100");
      EXPECT_EQ(tx::randrAvailable(true), c.withRandr);
      EXPECT_EQ(tx::randrAvailable(true), c.withRandr);
      // Neither a repeat nor another flag may probe again: after three calls the log must still
      // hold a single line.
      EXPECT_EQ(tx::randrAvailable(false), c.withRandr);
      EXPECT_EQ(testLog().linesOf("Randr"), c.log);
    });
  }
}

TEST(RandrTest, MonitorTextNamesAnActiveCrtcByPositionOrByItsWholeOutputName) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    XRRScreenResources* resources = XRRGetScreenResources(tx::dpy, tx::rootWindow);
    ASSERT_NE(resources, nullptr);
    std::vector<tx::CrtcInfo> crtcs = tx::getCrtcInfos(resources);
    // Equal sizes show that no CRTC was left out as unreadable, so index 0 here is also the
    // server's first CRTC.
    ASSERT_EQ(crtcs.size(), static_cast<size_t>(resources->ncrtc));
    // The server's one output, "screen", is driven by its first CRTC.
    RRCrtc driving = crtcs.at(0).crtc;
    ASSERT_EQ(crtcs[0].info->noutput, 1);

    struct Case {
      const char* text;
      bool found;
    };
    // "scr" and "screen1" fail because the length must match too. "2" goes past the only active
    // CRTC, while "0" and "-1" are numbers that a count starting from 1 never meets.
    for (const Case& c : {Case{"1", true}, Case{"screen", true}, Case{"SCREEN", true},
                          Case{"scr", false}, Case{"screen1", false}, Case{"", false},
                          Case{"2", false}, Case{"0", false}, Case{"-1", false}}) {
      try {
        tx::CrtcInfo crtc = tx::findCrtcForMonitor(resources, c.text);
        EXPECT_TRUE(c.found) << c.text;
        EXPECT_EQ(crtc.crtc, driving) << c.text;
        EXPECT_EQ(crtc.resources, resources);
      } catch (plat::Exception& e) {
        EXPECT_FALSE(c.found) << c.text;
        EXPECT_EQ(std::string(e.message), "Monitor named '" + std::string(c.text) + "' not found");
      }
    }

    XRRModeInfo* mode = tx::findModeBySize(resources, 320, 240);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->width, 320u);
    // One pixel off in height alone must find nothing, so a match on width is not enough.
    EXPECT_EQ(tx::findModeBySize(resources, 320, 241), nullptr);
    // The holders describe the state before the CRTC is turned off. Its id was copied into
    // driving, which stays usable.
    crtcs.clear();
    // No mode and no outputs turn the CRTC off.
    ASSERT_EQ(XRRSetCrtcConfig(tx::dpy, resources, driving, CurrentTime, 0, 0, None, RR_Rotate_0,
                               nullptr, 0),
              RRSetConfigSuccess);
    // mode points into these resources and must not be used from here on.
    XRRFreeScreenResources(resources);

    // A CRTC that drives no output is no monitor, by number or by name.
    resources = XRRGetScreenResources(tx::dpy, tx::rootWindow);
    // The CRTC now has noutput 0, so the search skips it before counting it or comparing names,
    // and both texts end in the throw.
    for (const char* text : {"1", "screen"})
      EXPECT_THROW(tx::findCrtcForMonitor(resources, text), plat::Exception) << text;
    XRRFreeScreenResources(resources);
  });
}

} // namespace
