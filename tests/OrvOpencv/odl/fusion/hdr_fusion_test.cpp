#include "OrvOpencv/odl/fusion/HDRFusion.h"

#include "OrvOpencv/odl/fusion/fusion_lut.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace dl {
namespace {

// A Bayer frame (RGGB) of flat colour patches, each a colour of 14-bit linear levels.
cv::Mat PatchFrame(const std::vector<cv::Vec3i>& colours, int patch) {
  cv::Mat raw(patch, patch * static_cast<int>(colours.size()), CV_16UC1);
  for (int y = 0; y < raw.rows; ++y)
    for (int x = 0; x < raw.cols; ++x) {
      const cv::Vec3i c = colours[x / patch];
      const int channel = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
      raw.at<uint16_t>(y, x) = static_cast<uint16_t>(c[channel]);
    }
  return raw;
}

TEST(LumaRatio, SplitAndRebuildKeepMidTonesAndSaturatedColours) {
  // Grey mid-tones, saturated red and blue, a saturated green and a pale colour.
  const std::vector<cv::Vec3i> colours = {{3000, 3000, 3000}, {6000, 6000, 6000},
                                          {9000, 600, 300},   {400, 700, 8000},
                                          {500, 7000, 600},   {5000, 4200, 3600}};
  const int patch = 24;
  const cv::Mat raw = PatchFrame(colours, patch);
  std::vector<int16_t> gamma(16384), degamma(16384);
  make_gamma_lut(gamma.data(), 14, 2.4f);
  make_degamma_lut(degamma.data(), 14, 1 / 2.4f);
  for (const int max_weighted : {0, 1}) {
    cv::Mat rgb, Y(raw.size(), CV_16UC1), ratio(raw.size(), CV_16UC1);
    raw_to_luma_ratio(raw, rgb, Y, ratio, 0, gamma.data(), max_weighted);
    luma_ratio_to_raw(Y, ratio, degamma.data());
    for (int p = 0; p < static_cast<int>(colours.size()); ++p)
      for (int y = 4; y < patch - 4; ++y)
        for (int x = p * patch + 4; x < (p + 1) * patch - 4; ++x) {
          const double want = raw.at<uint16_t>(y, x);
          ASSERT_NEAR(Y.at<uint16_t>(y, x), want, 0.01 * want + 1)
              << "patch " << p << " at " << x << "," << y << " max_weighted " << max_weighted;
        }
  }
}

TEST(LumaRatio, GreyAndBlackAndSaturatingRebuild) {
  std::vector<int16_t> identity(16384);
  for (int i = 0; i < 16384; ++i) identity[i] = static_cast<int16_t>(i);
  const cv::Mat raw = PatchFrame({{0, 0, 0}, {2000, 2000, 2000}}, 8);
  cv::Mat rgb, Y(raw.size(), CV_16UC1), ratio(raw.size(), CV_16UC1);
  raw_to_luma_ratio(raw, rgb, Y, ratio, 0, identity.data(), 0);
  EXPECT_EQ(Y.at<uint16_t>(4, 3), 0);
  EXPECT_EQ(ratio.at<uint16_t>(4, 3), 0);
  // The night colour matrix lifts grey's blue by a fifth: (13 x 2400 + 6400) >> 4.
  EXPECT_EQ(Y.at<uint16_t>(4, 12), 2350);
  EXPECT_EQ(ratio.at<uint16_t>(4, 12), (2000 << 14) / (Y.at<uint16_t>(4, 12) + 1));
  // A ratio near 4 times a bright luminance saturates instead of wrapping.
  cv::Mat bright(1, 2, CV_16UC1, cv::Scalar(16383)), big(1, 2, CV_16UC1, cv::Scalar(65535));
  luma_ratio_to_raw(bright, big, identity.data());
  EXPECT_EQ(bright.at<uint16_t>(0, 0), 65535);
}

TEST(WeightMask, ProportionsOfTheCurvesAndFallback) {
  const int rows = 20, cols = 30;
  std::vector<cv::Mat> images, masks;
  for (int k = 0; k < 5; ++k) {
    images.emplace_back(rows, cols, CV_16UC1, cv::Scalar(128));
    masks.emplace_back(rows, cols, CV_16UC1);
  }
  calc_weight_mask(images, masks, 8);
  const double curve[5] = {0.932, 0.868, 0.458, 1.0, 0.823}, sum = 4.081;
  int total = 0;
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(masks[k].at<uint16_t>(7, 9), 255 * curve[k] / sum, 1.0) << k;
    total += masks[k].at<uint16_t>(7, 9);
  }
  EXPECT_NEAR(total, 255, 4);
  // Exposure 0 is dilated first: one bright sample gives its 5 x 5 neighbourhood full weight.
  images[0].setTo(0);
  images[0].at<uint16_t>(10, 10) = 200;
  calc_weight_mask(images, masks, 8);
  EXPECT_GT(masks[0].at<uint16_t>(12, 12), masks[0].at<uint16_t>(13, 13) + 50);
}

TEST(WeightedSum, MeansAndCounts) {
  const cv::Mat a(3, 4, CV_16SC1, cv::Scalar(1001)), b(3, 4, CV_16SC1, cv::Scalar(-6));
  const auto mask = [](int v) { return cv::Mat(3, 4, CV_16SC1, cv::Scalar(v)); };
  cv::Mat dst;
  calc_mul_image16s({a, b}, {mask(4096), mask(0)}, dst, 12);
  EXPECT_EQ(dst.at<int16_t>(1, 1), 1001);
  calc_mul_image16s({a, b}, {mask(2048), mask(2048)}, dst, 12);
  EXPECT_EQ(dst.at<int16_t>(1, 1), (1001 - 6) >> 1);
  // Ratios of 2 and more stay positive in the unsigned form.
  const cv::Mat r(3, 4, CV_16UC1, cv::Scalar(40000));
  cv::Mat fused;
  calc_mul_image16u({r, r}, {mask(2048), mask(2048)}, fused, 12);
  EXPECT_EQ(fused.at<uint16_t>(2, 3), 40000);
  EXPECT_DEATH(calc_mul_image16s({a}, {mask(4096)}, dst, 12), "image.size\\(\\) >= 2");
  EXPECT_DEATH(calc_mul_image16s({a, b}, {mask(4096)}, dst, 12),
               "image.size\\(\\) == weightmask.size\\(\\)");
}

// A 12-bit mid-tone picture: no dark and no clipped samples, so no level correction acts.
cv::Mat MidTones(int rows, int cols) {
  cv::Mat m(rows, cols, CV_16SC1);
  cv::RNG rng(4);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      double v = 1500 + 600 * std::sin(x * 0.05) * std::cos(y * 0.03) + rng.gaussian(40);
      if ((x / 40 + y / 40) % 2) v += 400;
      m.at<int16_t>(y, x) = cv::saturate_cast<int16_t>(v);
    }
  return m;
}

TEST(LaplacianBlending, EdgeMaskOfEachKindOfEdge) {
  // A vertical step in the gray image and in the weight image, each of its own height; the
  // centre column sees both central differences. 14-bit gray and weight: threshold 15 << 6.
  struct Case {
    int gray_step, weight_step, want;
  };
  const Case cases[] = {
      {2000, 2000, 255},           // both strong
      {100, 60, (100 + 60) >> 3},  // both weak
      {4000, 10, 255},             // strong gray alone: saturates, (4010 >> 3) & 255 would be 245
      {2048, 0, 255},              // and would be 0 here
  };
  for (const Case& c : cases) {
    cv::Mat gray(5, 5, CV_16SC1, cv::Scalar(0)), weight(5, 5, CV_16SC1, cv::Scalar(0));
    gray.colRange(3, 5).setTo(c.gray_step);
    weight.colRange(3, 5).setTo(c.weight_step);
    cv::Mat out;
    calc_edge_mask(weight, gray, out, 14, 14);
    EXPECT_EQ(out.at<uint8_t>(2, 2), c.want) << c.gray_step << " " << c.weight_step;
    EXPECT_EQ(out.at<uint8_t>(0, 2), 0);  // border rows stay clear
  }
}

TEST(LaplacianBlending, IdenticalImagesComeBack) {
  const cv::Mat image = MidTones(300, 420);
  cv::Mat w0(image.size(), CV_16SC1), w1;
  cv::RNG(9).fill(w0, cv::RNG::UNIFORM, 0, 4096);
  cv::GaussianBlur(w0, w0, cv::Size(0, 0), 5);
  cv::subtract(cv::Scalar(4096), w0, w1);
  for (const int n : {2, 4}) {
    std::vector<cv::Mat> images(n, image), weights = {w0, w1};
    if (n == 4) weights = {w0 / 2, w1 / 2, w0 / 2, w1 / 2};
    cv::Mat dst;
    Laplacianblending(images, weights, dst, cv::Mat(), cv::Mat(), 12, 12, 1, 0, 128, 0.05f);
    ASSERT_EQ(dst.type(), CV_16SC1);
    ASSERT_EQ(dst.size(), image.size());
    // Every level's blend is truncated (weights whose pyramids no longer sum to exactly 4096,
    // then a shift): under half a code of bias per level, ten levels here.
    EXPECT_LE(cv::norm(dst, image, cv::NORM_INF), 5) << n;
    EXPECT_LE(cv::norm(dst, image, cv::NORM_L1) / image.total(), 2.0) << n;
  }
}

// Levels: the input, then one for every halving to the upper half until one pixel is left.
// Leaving out all but the first gives the plain weighted mean; leaving out all of them is fatal.
TEST(LaplacianBlending, OneLevelIsThePlainWeightedMean) {
  struct Case {
    int rows, cols, levels;
  };
  const Case cases[] = {{5, 3, 4}, {3, 5, 4}, {2, 2, 2}, {1, 1, 1}, {1, 4000, 13}};
  for (const Case& c : cases) {
    const cv::Mat a = MidTones(c.rows, c.cols), b(c.rows, c.cols, CV_16SC1, cv::Scalar(800));
    // Weights that vary, so that a second level would not blend like the first.
    cv::Mat wa(c.rows, c.cols, CV_16SC1), wb;
    cv::RNG(c.cols).fill(wa, cv::RNG::UNIFORM, 0, 4097);
    cv::subtract(cv::Scalar(4096), wa, wb);
    cv::Mat dst, mean;
    Laplacianblending({a, b}, {wa, wb}, dst, cv::Mat(), cv::Mat(), 12, 12, 1, c.levels - 1, 128,
                      0.05f);
    calc_mul_image16s({a, b}, {wa, wb}, mean, 12);
    EXPECT_EQ(cv::norm(dst, mean, cv::NORM_INF), 0) << c.rows << " x " << c.cols;
    EXPECT_DEATH(Laplacianblending({a, b}, {wa, wb}, dst, cv::Mat(), cv::Mat(), 12, 12, 1, c.levels,
                                   128, 0.05f),
                 "maxlevels >= 1")
        << c.rows << " x " << c.cols;
  }
  const cv::Mat a = MidTones(5, 3), w(5, 3, CV_16SC1, cv::Scalar(2048));
  cv::Mat dst;
  EXPECT_DEATH(
      Laplacianblending({a, a}, {w, w}, dst, cv::Mat(), cv::Mat(), 16, 12, 1, 0, 128, 0.05f),
      "gray_bit <= 15");
}

TEST(LaplacianBlending, LevelCorrectionLiftsDarkAndLeavesMidTones) {
  cv::Mat mid = MidTones(64, 64), mask = cv::Mat::zeros(64, 64, CV_8UC1);
  cv::Mat before = mid.clone();
  EXPECT_FLOAT_EQ(adjust_pyramid_level(mid, mask, 0, 12, 5, 128, 0.05f), 1.0f);
  EXPECT_EQ(cv::norm(mid, before, cv::NORM_INF), 0);
  // A quarter dark: gain 1 - 0.05^0.8, lift min(0.05^0.6, lift_max) of full scale.
  cv::Mat dark = MidTones(64, 64);
  dark(cv::Rect(0, 0, 32, 32)).setTo(0);
  const float fa = adjust_pyramid_level(dark, mask, 0, 12, 5, 0, 0.01f);
  EXPECT_NEAR(fa, 1 - std::pow(0.05, 0.8), 1e-5);
  EXPECT_NEAR(dark.at<int16_t>(3, 3), 0.01 * 4095, 1);
}

// The demosaic-domain fusion's weights on flat luminances (8-bit codes, shifted to 14 bits),
// with the weight curves centred at {160, 155, 148, 118}: the highlight ghost takes exposure
// 0's weight and the base ghost exposure 1's, and a pixel that every curve rejects goes whole
// to exposure 2.
TEST(DemosaicFusion, WeightsUnderGhostsAndTheFallback) {
  struct Case {
    const char* what;
    int codes[4];
    int hl_ghost, base_ghost;
    int takes;  // the exposure that holds (nearly) all the weight
  };
  const Case cases[] = {
      {"bright darkest exposure", {200, 0, 0, 255}, 0, 0, 0},
      {"the same under a highlight ghost", {200, 0, 0, 255}, 255, 0, 2},
      {"mid-tone -2 EV exposure", {0, 155, 0, 255}, 0, 0, 1},
      {"the same under a base ghost", {0, 155, 0, 255}, 0, 255, 2},
      {"the base ghost leaves exposure 0", {200, 0, 0, 255}, 0, 255, 0},
      {"every curve almost zero", {0, 0, 0, 255}, 0, 0, 2},
  };
  constexpr int kSide = 64;
  for (const Case& c : cases) {
    std::vector<cv::Mat> grays, ratios, weights(5);
    for (cv::Mat& w : weights) w.create(kSide, kSide, CV_16UC1);
    for (int k = 0; k < 4; ++k) {
      grays.emplace_back(kSide, kSide, CV_16SC1, cv::Scalar(c.codes[k] << 6));
      ratios.emplace_back(kSide, kSide, CV_16UC1, cv::Scalar(16384));
    }
    cv::Mat hl(kSide, kSide, CV_8UC1, cv::Scalar(c.hl_ghost));
    cv::Mat base(kSide, kSide, CV_8UC1, cv::Scalar(c.base_ghost));
    cv::Mat out(kSide, kSide, CV_16UC1);
    ASSERT_EQ(RawHDRFusion(weights, grays, ratios, hl, base, cv::Mat(), cv::Mat(), out,
                           {160, 155, 148, 118}, 200, 0, 0.16f),
              0);
    for (int k = 0; k < 4; ++k) {
      const int w = weights[k].at<int16_t>(kSide / 2, kSide / 3);
      if (k == c.takes)
        EXPECT_GE(w, 4090) << c.what;
      else
        EXPECT_LE(w, 5) << c.what << ", exposure " << k;
    }
  }
}

// Samples above 0.9 of full scale dim a level by the power 0.9 of their excess over
// 1.33 x full scale per sample, that share held at 0.05; by at most 0.06 below level 4, and
// 0.05 with a protect mask. With the centre at 0 every sample outside the mask takes the gain,
// and a fully protected one keeps its value.
TEST(LaplacianBlending, LevelCorrectionDimsClippedLevels) {
  constexpr int N = 4095;
  struct Case {
    int bright_value, level, has_mask;
    double fa;
  };
  const double clipped = 1 - std::pow(0.05, 0.9);                          // share 0.075, held
  const double partly = 1 - std::pow((3890 - 0.9 * N) / (1.33 * N), 0.9);  // share 0.038
  const Case cases[] = {
      {N, 5, 0, clipped}, {N, 3, 0, 0.94},      {N, 5, 1, 0.95},
      {N, 3, 1, 0.95},    {3890, 6, 0, partly}, {3890, 2, 0, partly},
  };
  for (const Case& c : cases) {
    cv::Mat B = MidTones(64, 64);
    B(cv::Rect(0, 0, 64, 8)).setTo(c.bright_value);
    cv::Mat mask = cv::Mat::zeros(64, 64, CV_8UC1);
    if (c.has_mask) mask(cv::Rect(32, 0, 32, 64)).setTo(255);
    const cv::Mat before = B.clone();
    const float fa = adjust_pyramid_level(B, mask, c.has_mask, 12, c.level, 0, 0.05f);
    EXPECT_NEAR(fa, c.fa, 1e-5) << c.bright_value << " level " << c.level << " mask " << c.has_mask;
    const int fa12 = static_cast<int>(fa * 4096 + 0.5f);
    for (const cv::Point at : {cv::Point(3, 20), cv::Point(40, 50)}) {
      const int b = before.at<int16_t>(at);
      const int want = c.has_mask && at.x >= 32 ? b : (fa12 * b) >> 12;
      EXPECT_EQ(B.at<int16_t>(at), want) << at << " level " << c.level << " mask " << c.has_mask;
    }
  }
}

}  // namespace
}  // namespace dl
