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

// One sample's tone gain for a flat field of working-scale value s, from the formulas in
// double precision: a flat field's pyramids are flat, so the blend is the top level's.
int FlatGain(int s, int pixels) {
  const auto r709 = [](double x) {
    return x < 0.018 ? 4.513774668618915 * x : 1.099 * std::pow(x, 0.45) - 0.099;
  };
  const auto r709i = [](double x) {
    return x < 0.08124794403514046 ? 0.22154406753006375 * x
                                   : std::pow((x + 0.099) * 0.9099181073703367, 2.2222222222222223);
  };
  const auto enc = [&](int i) {
    return static_cast<int>(4095 * r709(std::min(i, 4095) / 4095.0) + 0.5);
  };
  const int l = std::min(static_cast<int>(s * 4095.0 / 16383), 4095);
  const double mean = (1.0 + static_cast<double>(pixels) * l) / pixels / 4095;
  const double g = std::clamp(0.18946457081379978 / mean, 2.0, 7.5);
  const int dgain = static_cast<int>(4096 * g);
  const int e0 = enc(l), e1 = enc((dgain * l) >> 12);
  const double wt = e1 / 4095.0 > 0.9 ? 1 : e0 / 4095.0 < 0.1 ? 0 : (e0 / 4095.0 - 0.1) * 0.12;
  const int w = static_cast<int>(std::lrint(4096 * wt));
  const int f = (e0 * w + (4096 - w) * e1) >> 12;
  // All pixels share one value: the percentiles are f itself.
  const int black = std::min(f, 64), white = std::max(f, 4031);
  const double x = (f - black) / double(white - black + 1);
  const double y = std::clamp(
      x < 0.5 ? x - 0.2 * (0.25 - std::fabs(x - 0.25)) : x + 0.2 * (0.25 - std::fabs(x - 0.75)),
      0.0, 1.0);
  const int o = static_cast<int>(4095 * y);
  const int target = static_cast<int>(4095 * r709i(o / 4095.0) + 0.5);
  const int d = std::max(l, 1);
  const int floor = std::min(d + 2047, 4096);
  const int ratio = target * 4096 / d;
  return ratio < floor ? floor : std::min(ratio, dgain);
}

TEST(KombraTone, FlatFieldsTakeTheirClosedFormGain) {
  for (const int s : {600, 2500, 8000, 15000}) {
    SCOPED_TRACE(s);
    cv::Mat image(336, 352, CV_16S, cv::Scalar(s));
    kombra_tone(image, 0, nullptr);
    const int expected = (FlatGain(s, 168 * 176) * s) >> 12;
    double lo, hi;
    cv::minMaxLoc(image, &lo, &hi);
    EXPECT_NEAR(lo, expected, 1);
    EXPECT_NEAR(hi, expected, 1);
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
