#include "OrvOpencv/odl/fusion/fusion_lut.h"

#include "OrvOpencv/mf/tone_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace dl {
namespace {

TEST(ToneTables, RunThroughAnchorsAndInvert) {
  const int tone_rows[][2] = {{0, 0},       {1, 60},      {12, 720},     {13, 781},    {64, 3232},
                              {128, 5520},  {256, 8704},  {384, 10912},  {512, 12528}, {640, 13648},
                              {768, 14592}, {896, 15488}, {1020, 16336}, {1023, 16324}};
  for (const auto& r : tone_rows) EXPECT_EQ(tone_lut_10to14[r[0]], r[1]) << r[0];
  const int linear_rows[][2] = {{0, 0},      {26, 26},     {27, 28},    {64, 68},    {128, 147},
                                {256, 343},  {384, 600},   {512, 927},  {640, 1364}, {768, 1960},
                                {896, 2931}, {1000, 3881}, {1023, 4095}};
  for (const auto& r : linear_rows) EXPECT_EQ(linear_lut_10to12[r[0]], r[1]) << r[0];
  for (int i = 0; i <= 26; ++i) EXPECT_EQ(linear_lut_10to12[i], i);  // identity up to there
  for (int i = 1; i <= 1020; ++i) ASSERT_LT(tone_lut_10to14[i - 1], tone_lut_10to14[i]) << i;
  for (int i = 1021; i < 1024; ++i) EXPECT_LT(tone_lut_10to14[i], tone_lut_10to14[i - 1]) << i;
  for (int i = 1; i < 1024; ++i) ASSERT_LE(linear_lut_10to12[i - 1], linear_lut_10to12[i]) << i;
  // Inverse pair: a linear 10-bit level, tone-mapped and cut to 10 bits, comes back as about
  // four times itself in 12 bits (within the step that the cut to 10 bits leaves).
  for (int i = 8; i <= 1000; ++i) {
    const int v = tone_lut_10to14[i] >> 4;
    const double step = 4.0 * 16.0 / (tone_lut_10to14[i + 1] - tone_lut_10to14[i]);
    EXPECT_NEAR(linear_lut_10to12[v], 4.0 * i, std::max(6.0, 0.05 * 4 * i + step)) << i;
  }
}

TEST(GammaLut, EndsKneeAndInverse) {
  std::vector<int16_t> gamma(1 << 14), degamma(1 << 14);
  make_gamma_lut(gamma.data(), 14, 2.4f);
  make_degamma_lut(degamma.data(), 14, 1 / 2.4f);
  EXPECT_EQ(gamma[0], 0);
  EXPECT_EQ(gamma[16383], 16383);
  // Continuous at the switch between the linear and the power branch.
  const int knee = static_cast<int>(0.0031308 * 16383);
  EXPECT_NEAR(gamma[knee + 1] - gamma[knee], gamma[knee] - gamma[knee - 1], 2);
  for (int i = 1; i < 16384; ++i) ASSERT_LE(gamma[i - 1], gamma[i]) << i;
  for (int i = 0; i < 16384; i += 7) EXPECT_NEAR(degamma[gamma[i]], i, 4 + i / 500) << i;
  // With g = 1 the linear branch's slope is negative.
  make_gamma_lut(gamma.data(), 14, 1.0f);
  EXPECT_LT(gamma[20], 0);
  EXPECT_NEAR(gamma[8000], 1.055 * 8000 - 0.055 * 16383, 1);  // a straight line
}

TEST(GaussWeightLut, Modes) {
  float t[256];
  gauss_weight_lut(t, 0, 0, 20.0f);
  EXPECT_TRUE(std::all_of(t, t + 256, [](float v) { return v == 1.0f; }));
  gauss_weight_lut(t, 256, 2, 20.0f);
  EXPECT_TRUE(std::all_of(t, t + 256, [](float v) { return v == 1.0f; }));
  gauss_weight_lut(t, 128, 1, 20.0f);
  EXPECT_EQ(t[128], 1.0f);
  EXPECT_NEAR(t[148], std::exp(-0.5), 1e-6);  // one sigma away
  EXPECT_FLOAT_EQ(t[108], t[148]);
  gauss_weight_lut(t, 128, 0, 20.0f);
  EXPECT_NEAR(t[108], std::exp(-0.5), 1e-6);
  EXPECT_EQ(t[200], 1.0f);
  gauss_weight_lut(t, 128, 2, 20.0f);
  EXPECT_EQ(t[100], 1.0f);
  EXPECT_NEAR(t[148], std::exp(-0.5), 1e-6);
}

TEST(ToneCurve, PointsAndTables) {
  ToneCurve curve;
  curve.init(1023);
  std::vector<uint16_t> table(1024);
  ASSERT_EQ(curve.build_table(table.data()), 0);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(table[i], i);
  curve.add_point(3, 500);  // within the tolerance of (0, 0): no change
  EXPECT_EQ(curve.points.size(), 2u);
  curve.add_point(1019, 0);  // four away from (1023, 1023)
  EXPECT_EQ(curve.points.size(), 3u);
  EXPECT_EQ(curve.points[1].x, 1019);
  // Points on one line: the natural spline is that line.
  ToneCurve line;
  line.init(1000);
  line.add_point(250, 250);
  line.add_point(600, 600);
  std::vector<uint16_t> t(1001);
  (void)line.build_table(t.data());
  for (int i = 0; i <= 1000; ++i) ASSERT_NEAR(t[i], i, 1) << i;
  // A raised middle point: every entry through the points, limited to 0 .. N.
  ToneCurve bump;
  bump.init(100);
  bump.add_point(50, 90);
  std::vector<uint16_t> b(101);
  (void)bump.build_table(b.data());
  EXPECT_EQ(b[50], 90);
  EXPECT_EQ(b[100], 100);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint16_t v) { return v <= 100; }));
}

cv::Mat Ramp(int bits) {
  cv::Mat m(400, 420, CV_16U);  // large enough to run in stripes
  for (int i = 0; i < static_cast<int>(m.total()); ++i) m.at<uint16_t>(i) = i % (1 << bits);
  return m;
}

TEST(WholeImageCurves, HighlightAndContrast) {
  const int bits = 10, M = 1 << bits;
  const cv::Mat ramp = Ramp(bits);
  cv::Mat image = ramp.clone();
  apply_highlight_curve(image, 0, bits);
  EXPECT_EQ(cv::norm(image, ramp, cv::NORM_INF), 0);
  cv::Mat strong = ramp.clone(), capped = ramp.clone();
  apply_highlight_curve(strong, 250, bits);
  apply_highlight_curve(capped, 100, bits);
  EXPECT_EQ(cv::norm(strong, capped, cv::NORM_INF), 0);
  // Identity up to the middle, two thirds of the value at three quarters.
  EXPECT_EQ(capped.at<uint16_t>(M / 4), M / 4);
  EXPECT_NEAR(capped.at<uint16_t>(M / 2 - 1), M / 2 - 1, 1);
  EXPECT_NEAR(capped.at<uint16_t>(3 * M / 4), 2 * (3 * M / 4) / 3, 1);

  cv::Mat flat = Ramp(14);
  apply_contrast_curve(flat, 0, 14);
  const cv::Mat ramp14 = Ramp(14);
  // The encode and decode tables each truncate; the round trip loses a few codes at most.
  for (int i = 0; i < 16384; ++i) ASSERT_NEAR(flat.at<uint16_t>(i), i, 2 + i / 2000) << i;
  cv::Mat s_curve = ramp14.clone();
  apply_contrast_curve(s_curve, 60, 14);
  EXPECT_LT(s_curve.at<uint16_t>(1200), 1200);
  EXPECT_GT(s_curve.at<uint16_t>(13000), 13000);
}

}  // namespace
}  // namespace dl
