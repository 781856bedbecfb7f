// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/ColourMapX11.h"

#include <X11/Xlib.h>

#include "testsupport/TxDisplayChild.h"
#include "testsupport/Xvfb.h"

namespace {

void expectColour(const tx::ColourMapX11& map, int index, int r, int g, int b) {
  rfb::Colour colour;
  map.lookup(index, &colour);
  EXPECT_EQ(colour.r, r) << "index " << index;
  EXPECT_EQ(colour.g, g) << "index " << index;
  EXPECT_EQ(colour.b, b) << "index " << index;
}

TEST(ColourMapX11Test, FollowsTheColoursAnotherClientStoresAndInstalls) {
  testsupport::XvfbOptions options;
  options.width = 64;
  options.height = 64;
  options.depth = 8;
  testsupport::Xvfb xvfb(options);
  testsupport::onDisplayInChild(xvfb, [&] {
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    tx::ColourMapX11 map;
    EXPECT_EQ(map.numColours(), 256);
    EXPECT_FALSE(map.refresh()) << "nothing changed since the map was made";

    Colormap shared = DefaultColormap(other, DefaultScreen(other));
    unsigned long cell;
    ASSERT_TRUE(XAllocColorCells(other, shared, False, nullptr, 0, &cell, 1));
    XColor colour = {cell, 0x1234, 0xabcd, 0xffff, DoRed | DoGreen | DoBlue, 0};
    XStoreColor(other, shared, &colour);
    XSync(other, False);
    EXPECT_TRUE(map.refresh());
    // 16 bits to 8, rounded: 0x1234 -> 0x12, 0xabcd -> 0xab, 0xffff -> 0xff.
    expectColour(map, static_cast<int>(cell), 0x12, 0xab, 0xff);
    EXPECT_FALSE(map.refresh());

    // A client with a colormap of its own installs it; that one is read from then on.
    Colormap own = XCreateColormap(other, DefaultRootWindow(other),
                                   DefaultVisual(other, DefaultScreen(other)), AllocAll);
    XColor red = {5, 0xffff, 0, 0, DoRed | DoGreen | DoBlue, 0};
    XStoreColor(other, own, &red);
    XInstallColormap(other, own);
    XSync(other, False);
    EXPECT_TRUE(map.refresh());
    expectColour(map, 5, 255, 0, 0);

    rfb::Colour untouched = {1, 2, 3};
    for (int index : {256, -1, 1 << 30}) {
      map.lookup(index, &untouched);
      EXPECT_EQ(untouched.r + untouched.g + untouched.b, 6) << "index " << index;
    }
    XCloseDisplay(other);
  });
}

} // namespace
