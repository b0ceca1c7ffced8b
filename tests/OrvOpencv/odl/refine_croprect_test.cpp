// The region of interest as the engine refines it.
#include <gtest/gtest.h>

#include "OrvOpencv/odl/refine_croprect.h"

namespace {

struct Case {
  int width, height;
  OrvRect in;
  OrvRect out;
};

TEST(RefineCroprect, GrowsAlignsAndFallsBackToTheFrame) {
  const Case cases[] = {
      {4000, 3000, {1000, 800, 1500, 1200}, {704, 456, 1792, 1544}},
      {4000, 3000, {0, 0, 0, 0}, {0, 0, 4000, 3000}},
      {4000, 3000, {0, 0, 16, 100}, {0, 0, 4000, 3000}},      // narrower than 17
      {4000, 3000, {-8, 0, 2000, 2000}, {0, 0, 4000, 3000}},  // outside the frame
      {4000, 3000, {10, 10, 200, 200}, {0, 0, 640, 648}},     // clamped at the edge
      {4000, 3000, {3900, 2900, 4000, 3000}, {3392, 2400, 4000, 3000}},
      {256, 192, {0, 0, 0, 0}, {0, 0, 256, 192}},
  };
  for (const Case& k : cases) {
    int width = k.width, height = k.height;
    OrvRect r = k.in;
    ASSERT_EQ(refine_croprect(&width, &height, &r), 0);
    EXPECT_EQ(r.left, k.out.left) << k.in.left << "," << k.in.top;
    EXPECT_EQ(r.top, k.out.top);
    EXPECT_EQ(r.right, k.out.right);
    EXPECT_EQ(r.bottom, k.out.bottom);
    EXPECT_EQ(width, r.right - r.left);
    EXPECT_EQ(height, r.bottom - r.top);
  }
}

TEST(RefineCroprect, RefusesFramesBelow128) {
  int width = 100, height = 100;
  OrvRect r{0, 0, 0, 0};
  EXPECT_EQ(refine_croprect(&width, &height, &r), 2);
}

}  // namespace
