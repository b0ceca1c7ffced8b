/*
 * Checks two finishing passes that work in place: unsharp_mask, which pushes a pixel away from its
 * box mean with separate gains for darker and brighter pixels, and reduce_face_color, which
 * applies the inverse of a colour matrix to raw cells as far as a mask and a strength allow. A
 * last case expects an unknown pattern to end the process with a message.
 */
#include "OrvOpencv/mf/finishing.h"

#include <gtest/gtest.h>

#include "../raw_fixtures.h"

namespace dl {
namespace {

cv::Mat Spots(int level, int spot) {
  cv::Mat image(64, 64, CV_16SC1, cv::Scalar(level));
  image.at<int16_t>(32, 32) = static_cast<int16_t>(spot);
  return image;
}

TEST(UnsharpMask, DarkensStronglyAndBrightensLittle) {
  // The linear-fusion settings: 10 bits, level scaling, gains 0.8 and 0.01.
  struct Case {
    int spot;
    double low, high;  // range of the spot after the pass
  };
  // A spot of 700 stands about 200 above the blur. A gain of 0.01 alone would add 2, so the limit
  // of 701 shows that level scaling lowers it.
  for (const Case k : {Case{300, 0, 299}, Case{700, 700, 701}}) {
    cv::Mat image = Spots(500, k.spot);
    unsharp_mask(image, 3, 10, 1, 0.8f, 0.01f, 1.0f);
    const int after = image.at<int16_t>(32, 32);
    EXPECT_GE(after, k.low) << k.spot;
    EXPECT_LE(after, k.high) << k.spot;
  }
  // Without level scaling a dark spot of 300 in 500 loses 0.8 of its difference to the blur.
  cv::Mat image = Spots(500, 300);
  unsharp_mask(image, 3, 10, 0, 0.8f, 0.01f, 1.0f);
  // A 21 x 21 box has 441 pixels, 440 of them at 500: the mean is 499.55 and the result about 140.
  const double blur = (500.0 * 440 + 300) / 441;
  EXPECT_NEAR(image.at<int16_t>(32, 32), 300 + 0.8 * (300 - blur), 1.0);
}

TEST(UnsharpMask, AmountZeroChangesNothingAndTheBoxIsAtLeast21) {
  const cv::Mat noisy = testing::NoiseFrame(64, 64, 0, 1023, CV_16SC1);
  cv::Mat image = noisy.clone();
  unsharp_mask(image, 3, 10, 0, 1.0f, 1.0f, 0.0f);
  EXPECT_TRUE(testing::Identical(image, noisy));

  // A spot 10 pixels away is inside a 21 x 21 box and lowers the blur at the centre.
  cv::Mat near(64, 64, CV_16SC1, cv::Scalar(500));
  // Column 42 is the last one inside the box around column 32. The mean drops to 498.87, and 500 +
  // 1.13 rounds to 501; a box of width 3 would leave 500.
  near.at<int16_t>(32, 42) = 0;
  unsharp_mask(near, 3, 10, 0, 1.0f, 1.0f, 1.0f);
  EXPECT_EQ(near.at<int16_t>(32, 32), 501);
}

TEST(ReduceFaceColor, WeightsTheInverseMatrixByTheMask) {
  const float matrix[9] = {1.6f, -0.5f, -0.1f, -0.2f, 1.4f, -0.2f, 0.1f, -0.3f, 1.2f};
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The second row is twice the first, so no inverse exists and the frame must stay as it was.
  const float singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  const int rgb[3] = {3000, 2000, 1000};
  for (int pattern = 0; pattern < 4; ++pattern) {
    const cv::Mat frame =
        testing::MakeBayer(32, 32, pattern, [&](int, int, int c) { return rgb[c]; });
    struct Case {
      const float* matrix;
      float strength;
      bool changes;
    };
    for (const Case k : {Case{matrix, 100.0f, true}, Case{matrix, 0.0f, false},
                         Case{identity, 100.0f, false}, Case{singular, 100.0f, false}}) {
      cv::Mat out = frame.clone();
      // Made anew for each case because the call shrinks it in place to one entry per 2 x 2 cell,
      // 16 x 16 for this frame.
      cv::Mat mask(64, 64, CV_8UC1, cv::Scalar(255));
      reduce_face_color(out, mask, k.matrix, pattern, k.strength);
      EXPECT_EQ(mask.size(), cv::Size(16, 16));
      EXPECT_EQ(!testing::Identical(out, frame), k.changes) << "pattern " << pattern;
      if (!k.changes || k.strength < 100) continue;
      // Full weight: the inverse matrix applied to the incoming colours.
      cv::Matx33f m(k.matrix);
      const cv::Vec3f expected = m.inv() * cv::Vec3f(3000, 2000, 1000);
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
          EXPECT_NEAR(out.at<uint16_t>(10 + r, 10 + c), expected[testing::RgbAt(pattern, r, c)], 12)
              << "pattern " << pattern;
    }
  }
}

TEST(ReduceFaceColor, UnknownPatternIsFatalAndNamed) {
  const float matrix[9] = {1.6f, -0.5f, -0.1f, -0.2f, 1.4f, -0.2f, 0.1f, -0.3f, 1.2f};
  cv::Mat frame(32, 32, CV_16UC1, cv::Scalar(1000));
  cv::Mat mask(64, 64, CV_8UC1, cv::Scalar(255));
  // The expression accepts any line number, but the path, the function name and the two spaces
  // before the 4 have to match.
  EXPECT_DEATH(reduce_face_color(frame, mask, matrix, 4, 100.0f),
               "Error occurs \\(Bad argument\\) at reduce_face_color:OrvOpencv/mf/finishing.cpp:"
               "[0-9]+: Unknown raw format  4");
}

}  // namespace
}  // namespace dl
