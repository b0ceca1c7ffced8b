// The tone stage on flat fields, whose gain follows in closed form, and on a merged night
// scene, whose gains must stay within their bounds.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>

#include "kombra/kombra_stages.h"
#include "kombra_test_util.h"
#include "support/burst.h"

namespace kombra {
namespace {

// Flat fields, worked through the stage by hand: a flat luminance l = trunc(s x 4095 / 16383)
// fuses to one value f, which the stretch maps to o; the gain is Ri[o] x 4096 / l between the
// floor min(l + 2047, 4096) and the digital gain.
TEST(KombraTone, FlatFieldsTakeTheirWorkedGain) {
  struct Case {
    int s;
    int expected;  // (gain x s) >> 12
  };
  for (const Case& c : {
           Case{600, 2842},    // l 149, mean 0.036: digital gain 5.21 (Q12 21328), f 1715, o 1635,
                               // gain 19407
           Case{2500, 5000},   // l 624: digital gain at its floor 2.0 (8192), which caps the gain
           Case{8000, 9080},   // l 1999: f 2854, o 3045, gain 4649
           Case{15000, 15637}  // l 3749: f 3920, o 4002, gain 4270
       }) {
    SCOPED_TRACE(c.s);
    cv::Mat image(336, 352, CV_16S, cv::Scalar(c.s));
    kombra_tone(image, 0, nullptr);
    double lo, hi;
    cv::minMaxLoc(image, &lo, &hi);
    EXPECT_NEAR(lo, c.expected, 1);
    EXPECT_NEAR(hi, c.expected, 1);
  }
}

// A field too dark to register: the blend is zero, so every gain falls to its floor of one half.
TEST(KombraTone, BlackFieldHalvesEverySample) {
  cv::Mat image(321, 321, CV_16S);
  cv::RNG(3).fill(image, cv::RNG::UNIFORM, -6, 4);
  const cv::Mat before = image.clone();
  kombra_tone(image, 0, nullptr);
  for (int y = 0; y < 320; ++y)
    for (int x = 0; x < 320; ++x)
      ASSERT_EQ(image.at<int16_t>(y, x), before.at<int16_t>(y, x) >> 1) << x << "," << y;
  // Beyond the multiples of 16 nothing changes.
  EXPECT_EQ(cv::norm(image.row(320), before.row(320), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(image.col(320), before.col(320), cv::NORM_INF), 0);
}

TEST(KombraTone, SmallImagesPassUnchanged) {
  for (const cv::Size size : {cv::Size(320, 400), cv::Size(400, 320)}) {
    cv::Mat image(size, CV_16S, cv::Scalar(3000));
    kombra_tone(image, 0, nullptr);
    EXPECT_EQ(cv::countNonZero(image != 3000), 0);
  }
}

// On a merged night scene the stage brightens, every gain lies between its floor (at least a
// half) and the cap of 7.5, and scratch memory changes nothing.
TEST(KombraTone, NightSceneGainsStayInBounds) {
  const dl::test::Burst burst = dl::test::MakeBurst(test::SmallBurst(800, 600, 1));
  cv::Mat image(592, 784, CV_16S);
  const dl::test::RawPlane& raw = burst.frames[burst.reference].raw;
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x)
      image.at<int16_t>(y, x) =
          static_cast<int16_t>((raw.At(x + 8, y + 4) - burst.settings.black_level) * 16383 /
                               (burst.WhiteLevel() - burst.settings.black_level));
  cv::Mat toned = image.clone();
  kombra_tone(toned, 0, nullptr);
  std::vector<int16_t> scratch(image.total());
  cv::Mat toned_scratch = image.clone();
  kombra_tone(toned_scratch, 0, reinterpret_cast<uint8_t*>(scratch.data()));
  EXPECT_EQ(cv::norm(toned, toned_scratch, cv::NORM_INF), 0);
  EXPECT_GT(cv::mean(toned)[0], 1.5 * cv::mean(image)[0]);
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) {
      const int s = image.at<int16_t>(y, x), t = toned.at<int16_t>(y, x);
      if (s <= 0) continue;
      ASSERT_GE(t, (2048 * s >> 12)) << x << "," << y;
      ASSERT_LE(t, std::min(32767, (30720 * s) >> 12)) << x << "," << y;
    }
}

}  // namespace
}  // namespace kombra
