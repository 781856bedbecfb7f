#include "base/rfb/UpdateTracker.h"

#include <gtest/gtest.h>

namespace {

using rfb::Point;
using rfb::Rect;
using rfb::Region;

Region rgn(std::initializer_list<Rect> rects) {
  Region r;
  r.addRects(static_cast<int>(rects.size()), rects.begin());
  return r;
}

const Region everything(Rect(-32768, -32768, 32767, 32767));

class Tracker : public rfb::SimpleUpdateTracker {
public:
  using SimpleUpdateTracker::changed;
  using SimpleUpdateTracker::copied;
  using SimpleUpdateTracker::copyDelta;
  using SimpleUpdateTracker::pendingCopy;
  using SimpleUpdateTracker::pendingDelta;
};

TEST(UpdateTracker, ChangesFoldThePendingCopyOnlyWhenTheyAddSomething) {
  Tracker t;
  t.addCopied(rgn({{0, 10, 10, 20}}), Point(0, 10));
  t.addChanged(Region());
  EXPECT_EQ(t.pendingCopy, rgn({{0, 10, 10, 20}}));
  EXPECT_TRUE(t.copied.isEmpty());

  t.addChanged(rgn({{50, 50, 60, 60}}));
  EXPECT_TRUE(t.pendingCopy.isEmpty());
  EXPECT_EQ(t.pendingDelta, Point());
  EXPECT_EQ(t.copied, rgn({{0, 10, 10, 20}}));
  EXPECT_EQ(t.copyDelta, Point(0, 10));
  EXPECT_EQ(t.changed, rgn({{50, 50, 60, 60}}));
}

TEST(UpdateTracker, CopiesOfOneOffsetCollect) {
  Tracker t;
  t.addCopied(rgn({{0, 10, 10, 20}}), Point(0, 10));
  // Reads 100..110 x 0..10, which the pending copy does not write.
  t.addCopied(rgn({{100, 10, 110, 20}}), Point(0, 10));
  EXPECT_EQ(t.pendingCopy, rgn({{0, 10, 10, 20}, {100, 10, 110, 20}}));
  EXPECT_TRUE(t.copied.isEmpty());
  EXPECT_TRUE(t.changed.isEmpty());
  t.addCopied(Region(), Point(5, 5));
  EXPECT_EQ(t.pendingDelta, Point(0, 10));
}

TEST(UpdateTracker, ChainedCopies) {
  Rect a(0, 0, 10, 10);
  Tracker t;
  t.addCopied(Region(a.translated(Point(0, 10))), Point(0, 10));
  // Reads what the pending copy wrote: the pending copy is folded first.
  t.addCopied(Region(a.translated(Point(0, 20))), Point(0, 10));
  EXPECT_EQ(t.copied, Region(a.translated(Point(0, 10))));
  t.flushPendingCopy();
  EXPECT_EQ(t.copied, Region(a.translated(Point(0, 20))));
  EXPECT_EQ(t.copyDelta, Point(0, 20));
  EXPECT_EQ(t.changed, Region(a.translated(Point(0, 10))));
  EXPECT_TRUE(t.pendingCopy.isEmpty());
}

TEST(UpdateTracker, ChangedPixelsMoveWithACopy) {
  Tracker t;
  t.addCopied(rgn({{0, 0, 20, 20}}), Point(100, 0));
  t.addChanged(rgn({{5, 5, 10, 10}}));
  // Copy the changed area's copy on by (0, 50): the chain carries the changes along.
  t.addCopied(rgn({{0, 50, 20, 70}}), Point(0, 50));
  t.flushPendingCopy();
  EXPECT_EQ(t.copied, rgn({{0, 50, 20, 70}}));
  EXPECT_EQ(t.copyDelta, Point(100, 50));
  EXPECT_EQ(t.changed, rgn({{5, 5, 10, 10}, {0, 0, 20, 20}, {5, 55, 10, 60}}));

  // Without chaining: the pending copy replaces the earlier one and its changed source moves too.
  Tracker u;
  u.addChanged(rgn({{205, 5, 210, 10}}));
  u.addCopied(rgn({{0, 0, 20, 20}}), Point(-200, 0));
  u.flushPendingCopy();
  EXPECT_EQ(u.copied, rgn({{0, 0, 20, 20}}));
  EXPECT_EQ(u.changed, rgn({{205, 5, 210, 10}, {5, 5, 10, 10}}));
}

TEST(UpdateTracker, DisjointCopiesKeepTheLarger) {
  Tracker smaller;
  smaller.addCopied(rgn({{0, 0, 100, 100}}), Point(1, 0));
  smaller.addCopied(rgn({{500, 500, 510, 510}}), Point(0, 1));
  smaller.flushPendingCopy();
  EXPECT_EQ(smaller.copied, rgn({{0, 0, 100, 100}}));
  EXPECT_EQ(smaller.copyDelta, Point(1, 0));
  EXPECT_EQ(smaller.changed, rgn({{500, 500, 510, 510}}));

  Tracker equal;
  equal.addCopied(rgn({{0, 0, 10, 10}}), Point(1, 0));
  equal.addCopied(rgn({{500, 500, 510, 510}}), Point(0, 1));
  equal.flushPendingCopy();
  EXPECT_EQ(equal.copied, rgn({{500, 500, 510, 510}}));
  EXPECT_EQ(equal.copyDelta, Point(0, 1));
  EXPECT_EQ(equal.changed, rgn({{0, 0, 10, 10}}));
}

TEST(UpdateTracker, GetUpdateWithinAClip) {
  Tracker t;
  // A copy from 0..10 into 100..110, and changes inside and outside the clip.
  t.addCopied(rgn({{100, 0, 110, 10}}), Point(100, 0));
  t.addChanged(rgn({{200, 0, 210, 10}, {1000, 0, 1010, 10}}));
  rfb::UpdateInfo info;
  t.getUpdate(&info, rgn({{50, 0, 500, 10}}));
  // The copy's source lies outside the clip: its destination is sent as changed.
  EXPECT_TRUE(info.copied.isEmpty());
  EXPECT_EQ(info.copyDelta, Point());
  EXPECT_EQ(info.changed, rgn({{100, 0, 110, 10}, {200, 0, 210, 10}}));
  // What lay outside the clip waits for the next update.
  EXPECT_EQ(t.changed, rgn({{1000, 0, 1010, 10}}));
  EXPECT_TRUE(t.copied.isEmpty());
  EXPECT_EQ(t.copyDelta, Point());

  Tracker whole;
  whole.addCopied(rgn({{100, 0, 110, 10}}), Point(100, 0));
  whole.addChanged(rgn({{105, 0, 106, 10}}));
  whole.getUpdate(&info, everything);
  EXPECT_EQ(info.copied, rgn({{100, 0, 110, 10}}));
  EXPECT_EQ(info.copyDelta, Point(100, 0));
  EXPECT_EQ(info.changed, rgn({{105, 0, 106, 10}}));
  EXPECT_TRUE(whole.changed.isEmpty());

  // Part of the source inside the clip: that part stays a copy.
  Tracker part;
  part.addCopied(rgn({{10, 0, 30, 10}}), Point(10, 0));
  part.getUpdate(&info, rgn({{5, 0, 40, 10}}));
  EXPECT_EQ(info.copied, rgn({{15, 0, 30, 10}}));
  EXPECT_EQ(info.copyDelta, Point(10, 0));
  EXPECT_EQ(info.changed, rgn({{10, 0, 15, 10}}));
}

TEST(UpdateTracker, Clear) {
  Tracker t;
  t.addCopied(rgn({{0, 0, 5, 5}}), Point(3, 3));
  t.addChanged(rgn({{10, 0, 15, 5}}));
  t.addCopied(rgn({{20, 0, 25, 5}}), Point(1, 1));
  t.clear();
  EXPECT_TRUE(t.copied.isEmpty() && t.changed.isEmpty() && t.pendingCopy.isEmpty());
  EXPECT_EQ(t.copyDelta, Point());
  EXPECT_EQ(t.pendingDelta, Point());
}

} // namespace
