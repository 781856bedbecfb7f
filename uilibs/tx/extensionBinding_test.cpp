// The run-time binding of the XFixes, DAMAGE and RANDR client functions: against the real
// libraries and servers with and without the extensions, and, through a probe program, against
// stand-in libraries that lack functions or whole libraries.
// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/ForkedChild.h"
#include "testsupport/Xvfb.h"

namespace {

using QueryFn = Bool (*)(Display*, int*, int*);
using VersionFn = Status (*)(Display*, int*, int*);

TEST(ExtensionBindingTest, QueriesAnswerForTheServerThroughTheRealLibraries) {
  struct Extension {
    const char* name;
    QueryFn query;
    VersionFn version;
    bool onBareServer;
  };
  const Extension extensions[] = {{"DAMAGE", XDamageQueryExtension, XDamageQueryVersion, false},
                                  {"XFIXES", XFixesQueryExtension, XFixesQueryVersion, true},
                                  {"RANDR", XRRQueryExtension, XRRQueryVersion, false}};
  testsupport::XvfbOptions without;
  without.width = without.height = 64;
  // (An Xvfb without XFIXES crashes when a client leaves.)
  without.disabledExtensions = {"DAMAGE", "RANDR"};
  testsupport::Xvfb bare(without);

  for (const Extension& e : extensions) {
    int eventBase = -7, errorBase = -7, major = 0, minor = 0;
    EXPECT_TRUE(e.query(testsupport::Xvfb::shared().client(), &eventBase, &errorBase)) << e.name;
    EXPECT_GE(eventBase, 64) << e.name;
    EXPECT_TRUE(e.version(testsupport::Xvfb::shared().client(), &major, &minor)) << e.name;
    EXPECT_GE(major, 1) << e.name;
  }
  // In a child: libXrandr keeps what it learnt of a display without RANDR after the display has
  // closed, which the leak checker would blame on this program.
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    Display* d = XOpenDisplay(bare.displayName().c_str());
    if (!d)
      return 2;
    int wrong = 0;
    for (const Extension& e : extensions) {
      int eventBase = -7, errorBase = -7;
      bool present = e.query(d, &eventBase, &errorBase);
      wrong += present != e.onBareServer || (!present && (eventBase != -7 || errorBase != -7));
    }
    XCloseDisplay(d);
    return wrong;
  });
  EXPECT_EQ(end.code, 0) << "extensions misreported on a server without DAMAGE and RANDR";
}

// What the probe prints on standard output, and the loader's record of the libraries it opened
// (LD_DEBUG=files) on standard error, merged in order.
std::vector<std::string> runProbe(const char* folder, const char* mode) {
  std::string command = std::string("LD_LIBRARY_PATH=") + QIV_TX_TESTLIBS + "/" + folder +
                        " LD_DEBUG=files " + QIV_EXTENSION_PROBE + " " + mode + " 2>&1";
  std::vector<std::string> lines;
  FILE* output = popen(command.c_str(), "r");
  if (!output)
    return lines;
  char line[1024];
  while (fgets(line, sizeof(line), output)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    lines.push_back(text);
  }
  EXPECT_EQ(pclose(output), 0) << command;
  return lines;
}

// The probe's own lines (each names a function), without the loader's.
std::vector<std::string> probeLines(const std::vector<std::string>& all) {
  std::vector<std::string> own;
  for (const std::string& line : all)
    if (line.rfind("X", 0) == 0)
      own.push_back(line);
  return own;
}

TEST(ExtensionBindingTest, MissingLibrariesAndFunctionsMeanAbsentExtensionsAndThrowingCalls) {
  std::vector<std::string> all = runProbe("absent", "absent");
  std::vector<std::string> expected = {
      // libXfixes.so.3 holds nothing: the functions come from libXfixes.so.2.
      "XFixesQueryExtension 1 1001 1002",
      // No libXdamage.so.1 with its functions: absent, out-arguments untouched.
      "XDamageQueryExtension 0 7 8",
      "XFixesQueryVersion 42.7",
      "XRRQueryExtension 0 7 8",
      "XRRQueryExtension 0 7 8",
      "XDamageCreate: Function XDamageCreate not found in Xdamage[1] library",
      "XRRGetScreenResources: Function XRRGetScreenResources not found in Xrandr[2] library",
      "XRRGetScreenResources: Function XRRGetScreenResources not found in Xrandr[2] library",
  };
  EXPECT_EQ(probeLines(all), expected);

  // The second call fails again without looking for the library again.
  bool again = false, searched = false;
  for (const std::string& line : all) {
    if (line == "probe: again")
      again = true;
    else if (again && line.find("file=libXrandr") != std::string::npos)
      searched = true;
  }
  EXPECT_TRUE(again);
  EXPECT_FALSE(searched);
}

TEST(ExtensionBindingTest, DamageIsAbsentWhenXFixesLacksARegionFunctionDamageCaptureCalls) {
  std::vector<std::string> expected = {"XFixesQueryExtension 1 1001 1002",
                                       "XDamageQueryExtension 0 7 8"};
  EXPECT_EQ(probeLines(runProbe("noregion", "noregion")), expected);
}

} // namespace
