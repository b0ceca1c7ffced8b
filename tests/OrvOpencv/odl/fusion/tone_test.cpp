#include "OrvOpencv/mf/tone_tables.h"
#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/fusion/retinex.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dl {
namespace {

cv::Mat Ramp10(int rows, int cols) {
  cv::Mat m(rows, cols, CV_16UC1);
  for (int i = 0; i < static_cast<int>(m.total()); ++i) m.at<uint16_t>(i) = i % 1024;
  return m;
}

TEST(RetinexTables, RunThroughAnchorsAndInvert) {
  const int lin_rows[][2] = {{1, 2}, {16, 34}, {256, 327}, {768, 1943}, {1000, 3840}, {1023, 4095}};
  for (const auto& r : lin_rows) EXPECT_EQ(retinex_lin_lut[r[0]], r[1]);
  const int code_rows[][2] = {{4, 1}, {128, 80}, {1024, 580}, {4000, 1015}, {4095, 1023}};
  for (const auto& r : code_rows) EXPECT_EQ(retinex_code_lut[r[0]], r[1]);
  for (int i = 1; i < 1024; ++i) ASSERT_LT(retinex_lin_lut[i - 1], retinex_lin_lut[i]) << i;
  for (int i = 1; i < 4096; ++i) ASSERT_LE(retinex_code_lut[i - 1], retinex_code_lut[i]) << i;
  // The pair is only about inverse: the anchors of one are not exactly on the other.
  for (int v = 0; v < 1024; ++v)
    ASSERT_NEAR(retinex_code_lut[retinex_lin_lut[v]], v, 3 + 0.06 * v) << v;
}

TEST(Retinex, NoGainAndNoContrastIsTheTableRoundTrip) {
  cv::Mat image = Ramp10(400, 512);  // stripes of work
  const cv::Mat ramp = image.clone();
  retinex_apply(image, 0, 0, 10);
  for (int i = 0; i < 1024; ++i)
    ASSERT_EQ(image.at<uint16_t>(i), retinex_code_lut[retinex_lin_lut[ramp.at<uint16_t>(i)]]) << i;
}

TEST(Retinex, ContrastCurveAndItsLimit) {
  cv::Mat s = Ramp10(64, 64), capped = s.clone(), beyond = s.clone();
  retinex_apply(s, 0, 100, 10);
  // Shadows lowered around linear level 368, the rest raised around 2416.
  const int dark = 300, bright = 900;
  EXPECT_LT(s.at<uint16_t>(dark), retinex_code_lut[retinex_lin_lut[dark]]);
  EXPECT_GT(s.at<uint16_t>(bright), retinex_code_lut[retinex_lin_lut[bright]]);
  // A contrast beyond the tables counts as their limit.
  retinex_apply(capped, 0, 200, 10);
  retinex_apply(beyond, 0, 5000, 10);
  EXPECT_EQ(cv::norm(capped, beyond, cv::NORM_INF), 0);
}

TEST(Retinex, FlatImagesMoveTowardsTheKey) {
  for (const int code : {100, 300, 900}) {
    cv::Mat flat(300, 300, CV_16SC1, cv::Scalar(code));
    retinex_apply(flat, 15, 0, 10);
    const int plain = retinex_code_lut[retinex_lin_lut[code]];
    const int v = flat.at<int16_t>(150, 150);
    if (code >= 769) {
      EXPECT_EQ(v, plain);  // unit gain in the highlights
    } else {
      // Dark flat pictures are brightened, by at most trunc(e^0.399 x 1024) = 1526 / 1024.
      EXPECT_GT(v, plain) << code;
      EXPECT_LE(v, retinex_code_lut[std::min(retinex_lin_lut[code] * 1526 >> 10, 4095)]) << code;
    }
    EXPECT_EQ(flat.at<int16_t>(0, 0), v) << code;
  }
}

TEST(Retinex, MeansAndLocalMeans) {
  cv::Mat rows = (cv::Mat_<int16_t>(2, 3) << 1, 2, 4, 10, 10, 11);
  EXPECT_EQ(calc_avgLum(rows), (7 / 3 + 31 / 3) / 2);
  EXPECT_EQ(calc_avgLum(cv::Mat(0, 3, CV_16SC1)), 0);
  const cv::Mat flat(100, 75, CV_16SC1, cv::Scalar(-300));
  cv::Mat local;
  calc_local_lum(flat, local);
  EXPECT_EQ(cv::norm(local, flat, cv::NORM_INF), 0);
}

// A flat Bayer frame of one colour, in any pattern.
cv::Mat FlatBayer(int pattern, int rows, int cols, int r, int g, int b) {
  const int at[4][4] = {{r, g, g, b}, {g, r, b, g}, {g, b, r, g}, {b, g, g, r}};
  cv::Mat m(rows, cols, CV_16UC1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) m.at<uint16_t>(y, x) = at[pattern][2 * (y & 1) + (x & 1)];
  return m;
}

TEST(RawTone, ThumbnailOfEveryPattern) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    const cv::Mat raw = FlatBayer(pattern, 16, 24, 300, 200, 100);
    cv::Mat thumb(4, 6, CV_16SC1), lum(4, 6, CV_16SC1);
    raw_dro_downsample(raw, thumb, lum, pattern, 10, tone_lut_10to14.data());
    // Four quads: R 1200, G 800, B 400; L = (2400 + 5 x 1200) >> 2.
    EXPECT_EQ(lum.at<int16_t>(2, 3), 2100) << pattern;
    EXPECT_EQ(thumb.at<int16_t>(2, 3), tone_lut_10to14[2100 >> 2] >> 4) << pattern;
  }
}

TEST(RawTone, BlackStaysAndDarkIsBrightened) {
  cv::Mat portrait, sky, black = cv::Mat::zeros(256, 320, CV_16UC1);
  EXPECT_EQ(raw_dro_tonemap(black, portrait, sky, 0, 10, 30, 15, 1.0f), 0);
  EXPECT_EQ(cv::countNonZero(black), 0);
  cv::Mat dark = FlatBayer(0, 256, 320, 60, 50, 40);
  const cv::Mat before = dark.clone();
  raw_dro_tonemap(dark, portrait, sky, 0, 10, 30, 15, 1.0f);
  const double gain =
      dark.at<uint16_t>(100, 100) / static_cast<double>(before.at<uint16_t>(100, 100));
  EXPECT_GT(gain, 1.1);  // the retinex lifts a flat dark picture
  EXPECT_LE(gain, 32.0);
  // One gain per place: the colour of the cell is kept.
  EXPECT_NEAR(dark.at<uint16_t>(100, 101) / static_cast<double>(dark.at<uint16_t>(100, 100)),
              50.0 / 60, 0.02);
  // A sky weight brings part of the untouched thumbnail back: less brightening under it.
  cv::Mat protected_dark = before.clone(), full_sky(64, 80, CV_8UC1, cv::Scalar(255));
  raw_dro_tonemap(protected_dark, portrait, full_sky, 0, 10, 30, 15, 1.0f);
  EXPECT_LT(protected_dark.at<uint16_t>(100, 100), dark.at<uint16_t>(100, 100));
  // The weight is left cut to a quarter, truncated (255 >> 2), then smoothed: flat it stays.
  EXPECT_EQ(cv::countNonZero(full_sky != 63), 0);
}

}  // namespace
}  // namespace dl
