/*
 * Checks two raw-engine steps that change an image in place: green_equilibrate, which brings the
 * two kinds of green together, and apply_color_matrix, which multiplies RGB pixels by a 3 x 3
 * matrix. Where the input is not constant or written out, a copy is kept, because the call
 * overwrites it.
 */
#include "OrvOpencv/isp/raw_engine.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../raw_fixtures.h"

namespace dl {
namespace {

using testing::MakeBayer;

// Greens on red rows at `a`, greens on blue rows at `b`, red and blue arbitrary.
cv::Mat TwoGreens(int pattern, int a, int b) {
  cv::RNG rng(3);
  return MakeBayer(40, 40, pattern, [&](int r, int c, int colour) {
    if (colour != 1) return rng.uniform(0, 4000);
    // Flipping the lowest bit of c gives the other column of the same cell; if that is red, the
    // green lies on a red row. In pattern 0, (0, 1) looks at (0, 0), which is red, and takes a.
    const bool red_row = testing::RgbAt(pattern, r, c ^ 1) == 0;
    return red_row ? a : b;
  });
}

TEST(GreenEquilibrate, MovesOneKindHalfWayWhenTheKindsDisagree) {
  // Only a move up is limited by thresh: the brighter kind always comes down half-way.
  struct Case {
    float thresh;
    int at100, at110;
  };
  // Half-way is 105. Going up from 100 is a step of 5 percent, allowed at 0.1 but refused at 0.04,
  // where only 110 moves; at 0.001 neither kind moves.
  for (const Case k : {Case{0.1f, 105, 105}, Case{0.04f, 100, 105}, Case{0.002f, 100, 105},
                       Case{0.001f, 100, 110}})
    for (int pattern = 0; pattern < 4; ++pattern) {
      cv::Mat frame = TwoGreens(pattern, 100, 110);
      const cv::Mat before = frame.clone();
      green_equilibrate(frame, pattern, k.thresh);
      for (int r = 0; r < frame.rows; ++r)
        for (int c = 0; c < frame.cols; ++c) {
          const int was = before.at<uint16_t>(r, c);
          // The outer 4 pixels, and 6 at the right edge, must come back unchanged, as must red and
          // blue everywhere.
          const bool inside = r >= 4 && r < frame.rows - 4 && c >= 4 && c < frame.cols - 6;
          const bool green = inside && testing::RgbAt(pattern, r, c) == 1;
          const int expected = !green ? was : was == 100 ? k.at100 : k.at110;
          ASSERT_EQ(frame.at<uint16_t>(r, c), expected)
              << "thresh " << k.thresh << " pattern " << pattern << " at " << r << "," << c;
        }
    }
}

TEST(GreenEquilibrate, FlatFrameStays) {
  cv::Mat frame(24, 24, CV_16UC1, cv::Scalar(777));
  green_equilibrate(frame, 2, 1.0f);
  EXPECT_EQ(cv::countNonZero(frame != 777), 0);
}

TEST(ColourMatrix, AppliesTheMatrixInQ14AndLimits) {
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  cv::Mat image(1, 3, CV_16UC3);
  image.at<cv::Vec3w>(0, 0) = {0, 16383, 20000};
  image.at<cv::Vec3w>(0, 1) = {5, 6, 7};
  image.at<cv::Vec3w>(0, 2) = {0, 100, 0};
  apply_color_matrix(image, identity, 14);
  EXPECT_EQ(image.at<cv::Vec3w>(0, 0), cv::Vec3w(0, 16383, 16383));
  EXPECT_EQ(image.at<cv::Vec3w>(0, 1), cv::Vec3w(5, 6, 7));

  // In Q14 the coefficient 0.2046875 is 3353.6; dropping the 0.6 costs up to 0.6 of a code at
  // 16383, and the shift loses up to one more.
  const float m[9] = {1.6328125f,  -0.6171875f, -0.015625f,  -0.171875f, 1.3828125f,
                      -0.2109375f, 0.125f,      -0.2046875f, 1.2796875f};
  cv::Mat noise = testing::NoiseFrame(8, 8, 0, 16383, CV_16UC3);
  const cv::Mat before = noise.clone();
  apply_color_matrix(noise, m, 14);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      for (int k = 0; k < 3; ++k) {
        const cv::Vec3w p = before.at<cv::Vec3w>(r, c);
        const double ideal = std::clamp<double>(
            m[3 * k] * p[0] + m[3 * k + 1] * p[1] + m[3 * k + 2] * p[2], 0.0, 16383.0);
        // Q14 coefficients truncated toward zero and the floor of the shift: within two codes.
        ASSERT_NEAR(noise.at<cv::Vec3w>(r, c)[k], ideal, 2.0) << r << "," << c << "," << k;
      }
}

}  // namespace
}  // namespace dl
