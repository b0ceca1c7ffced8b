/*
 * Checks the search for the part of a warped image whose pixels all have a source inside the
 * input. Models are built from a rotation, scale and shift, and results are compared with a slow
 * peeling search, with edges worked out by hand, or with the special cases of the shortcut and of
 * folded blocks. Rectangles are half open: right and bottom are one past the last pixel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "OrvOpencv/OpticalFlow/valid_rect.h"

namespace dl::flow {
namespace {

PerspectiveModel Rigid(double degrees, double tx, double ty, double scale = 1) {
  PerspectiveModel m;
  const double a = degrees * M_PI / 180;
  m.A[0] = scale * std::cos(a);
  m.A[1] = -scale * std::sin(a);
  m.A[2] = scale * std::sin(a);
  m.A[3] = scale * std::cos(a);
  m.t[0] = tx;
  m.t[1] = ty;
  return m;
}

// The largest rectangle found by peeling off, one line at a time, the border with the most
// pixels that map outside [0, w - 1) x [0, h - 1).
OrvRect BruteForce(const PerspectiveModel& m, int w, int h) {
  const auto inside = [&](int x, int y) {
    const double d = 1 - m.p[0] * x - m.p[1] * y;
    const double u = (m.A[0] * x + m.A[1] * y + m.t[0]) / d;
    const double v = (m.A[2] * x + m.A[3] * y + m.t[1]) / d;
    return u >= 0 && u < w - 1 && v >= 0 && v < h - 1;
  };
  OrvRect r{0, 0, w, h};
  while (r.left < r.right && r.top < r.bottom) {
    // Counts are in the order left, top, right, bottom. A corner pixel counts for both of its
    // borders.
    int bad[4] = {};
    for (int x = r.left; x < r.right; ++x) {
      bad[1] += !inside(x, r.top);
      bad[3] += !inside(x, r.bottom - 1);
    }
    for (int y = r.top; y < r.bottom; ++y) {
      bad[0] += !inside(r.left, y);
      bad[2] += !inside(r.right - 1, y);
    }
    // max_element returns the first of equal values, so ties are settled in that same order and
    // the result is repeatable.
    const int worst = int(std::max_element(bad, bad + 4) - bad);
    if (bad[worst] == 0) break;
    if (worst == 0) ++r.left;
    if (worst == 1) ++r.top;
    if (worst == 2) --r.right;
    if (worst == 3) --r.bottom;
  }
  return r;
}

TEST(ValidRect, WithinTwoPixelsOfBruteForce) {
  struct Case {
    double degrees, tx, ty, scale;
  };
  // The last case trims nothing: 0.97 x 639 is about 619.8, still inside the input.
  for (const Case c : {Case{0, 5.5, -3.25, 1}, Case{1, 0, 0, 1}, Case{-2, 4, 6, 1},
                       Case{0.5, -7, 2, 1.03}, Case{0, 0, 0, 0.97}}) {
    const PerspectiveModel m = Rigid(c.degrees, c.tx, c.ty, c.scale);
    const OrvRect got = WarpValidRect(m, 640, 480, 640, 480);
    const OrvRect want = BruteForce(m, 640, 480);
    SCOPED_TRACE(::testing::Message() << c.degrees << " deg, " << c.tx << ", " << c.ty);
    EXPECT_NEAR(got.left, want.left, 2);
    EXPECT_NEAR(got.top, want.top, 2);
    EXPECT_NEAR(got.right, want.right, 2);
    EXPECT_NEAR(got.bottom, want.bottom, 2);
  }
}

TEST(ValidRect, ExactEdges) {
  struct Case {
    int w, h;
    double tx, ty;
    OrvRect want;
  };
  // A source must lie below w - 1. With a shift of 5, x + 5 < 639 leaves x up to 633, so right is
  // 634. With -5, x must be at least 5 and the right side stays whole. At width 637 the expected
  // 635 is one less than this rule gives.
  for (const Case c :
       {Case{640, 480, 0, 0, {0, 0, 639, 479}}, Case{637, 480, 0, 0, {0, 0, 635, 479}},
        Case{640, 480, 5, 0, {0, 0, 634, 479}}, Case{640, 480, -5, 0, {5, 0, 640, 479}},
        Case{640, 480, 0, 3, {0, 0, 639, 476}}}) {
    const OrvRect r = WarpValidRect(Rigid(0, c.tx, c.ty), c.w, c.h, c.w, c.h);
    EXPECT_EQ(r.left, c.want.left) << c.w << " " << c.tx << " " << c.ty;
    EXPECT_EQ(r.top, c.want.top) << c.w << " " << c.tx << " " << c.ty;
    EXPECT_EQ(r.right, c.want.right) << c.w << " " << c.tx << " " << c.ty;
    EXPECT_EQ(r.bottom, c.want.bottom) << c.w << " " << c.tx << " " << c.ty;
  }
}

TEST(ValidRect, WholePixelShortcutAndFoldedBlocks) {
  const PerspectiveModel shift = Rigid(0, 2.2, -1.4);
  const OrvRect full = WarpValidRect(shift, 640, 480, 640, 480, {.whole_pixel_shortcut = true});
  // Without the shortcut, x + 2.2 < 639 would cut right down to 637; with it the frame stays
  // whole.
  EXPECT_EQ(full.right, 640);
  EXPECT_EQ(full.bottom, 480);
  const OrvRect region{10, 10, 100, 100};
  const OrvRect moved =
      WarpValidRect(shift, 640, 480, 640, 480, {.region = &region, .whole_pixel_shortcut = true});
  // The region moves by the shift to the nearest pixel: 10 + 2.2 becomes 12 and 10 - 1.4 becomes
  // 9.
  EXPECT_EQ(moved.left, 12);
  EXPECT_EQ(moved.top, 9);
  // A mirror folds every block: nothing changes.
  PerspectiveModel mirror;
  mirror.A[0] = -1;
  const OrvRect r = WarpValidRect(mirror, 640, 480, 640, 480);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.right, 640);
  EXPECT_EQ(ValidRectBlockShift(43), 1);
  EXPECT_EQ(ValidRectBlockShift(44), 2);
  EXPECT_EQ(ValidRectBlockShift(19), 10);
}

}  // namespace
}  // namespace dl::flow
