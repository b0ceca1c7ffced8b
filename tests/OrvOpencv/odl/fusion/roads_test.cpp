// Both fusion roads on a test burst: colours kept, highlights recovered, and pictures to look
// at (written when DUSKLITE_PICTURES names a folder).
#include "OrvOpencv/odl/fusion/road_inputs.h"
#include "support/burst.h"
#include "support/png.h"
#include "support/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace dl {
namespace {

constexpr int kWidth = 1280, kHeight = 1024;  // CLAHE on 16 bits needs pictures this large
constexpr int kBits = test::kRoadBits;

const test::Burst& RoadBurst() {
  static const test::Burst burst = [] {
    test::BurstSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.evs = {-4, -2, 0};
    settings.max_shake = 0;
    return test::MakeBurst(settings);
  }();
  return burst;
}

void MaybeWrite(const std::string& name, const cv::Mat& frame14, const test::Burst& burst) {
  const char* folder = std::getenv("DUSKLITE_PICTURES");
  if (folder == nullptr) return;
  test::RawPlane plane{frame14.cols, frame14.rows, {}};
  plane.pixels.assign(frame14.begin<uint16_t>(), frame14.end<uint16_t>());
  ASSERT_TRUE(test::WritePreviewPng(std::string(folder) + "/" + name + ".png", plane,
                                    burst.settings.pattern, 0, (1 << kBits) - 1));
}

// Mean red, green and blue of a Bayer region (RGGB).
cv::Vec3d MeanColour(const cv::Mat& m, cv::Rect r) {
  cv::Vec3d sum(0, 0, 0);
  for (int y = r.y & ~1; y < r.br().y; y += 2)
    for (int x = r.x & ~1; x < r.br().x; x += 2)
      sum += cv::Vec3d(m.at<double>(y, x), (m.at<double>(y, x + 1) + m.at<double>(y + 1, x)) / 2,
                       m.at<double>(y + 1, x + 1));
  return sum / (sum[0] + sum[1] + sum[2]);
}

// Regions of one colour: the chart's squares without their edges.
std::vector<cv::Rect> ColourRegions() {
  std::vector<cv::Rect> regions;
  for (const test::ChartSquare& s : test::ChartSquares()) {
    const int side = static_cast<int>(s.size * kHeight);
    regions.emplace_back(static_cast<int>(s.left * kWidth) + side / 5,
                         static_cast<int>(s.top * kHeight) + side / 5, side * 3 / 5, side * 3 / 5);
  }
  return regions;
}

TEST(LinearRoad, BrightensKeepingChromaticity) {
  const test::Burst& burst = RoadBurst();
  const cv::Mat hdr = test::LinearHdr(burst, 2, true);
  cv::Mat ref(kHeight / 2, kWidth / 2, CV_16SC1, cv::Scalar(1024)), portrait, sky, out;
  const LinearFusionParams p = test::RoadParams(burst);
  linear_fusion_scale_map(hdr, out, ref, portrait, sky, p);
  ASSERT_EQ(out.type(), CV_16UC1);
  ASSERT_EQ(out.size(), hdr.size());
  // The gain applies alike to a cell's samples: colours stay where nothing clips.
  cv::Mat in64, out64, linear14;
  hdr.convertTo(in64, CV_64F);
  out.convertTo(out64, CV_64F);
  for (const cv::Rect& r : ColourRegions()) {
    const cv::Vec3d a = MeanColour(out64, r), b = MeanColour(in64, r);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 0.02 * b[c]) << r << " channel " << c;
  }
  hdr.convertTo(linear14, CV_16U, 1.0 / 16);
  // Only brightens; the lit areas of the darkest exposure keep their detail below white.
  EXPECT_GE(cv::mean(out)[0], cv::mean(linear14)[0]);
  MaybeWrite("linear_road", out, burst);
  MaybeWrite("linear_road_input", linear14, burst);
}

// A 2 x 2 source (one half-size pixel) runs through every step. The gain lies between 1 and
// min(2^(b + 0.5), 240) x the reference factor, which counts as at least 1.0: with no exposure
// range the frame comes back at the output depth unchanged.
TEST(LinearRoad, TinySourceRunsWithinTheGainCap) {
  struct Case {
    float hdr_offset;
    int most_gain;  // Q6
  };
  const Case cases[] = {{0.0f, 64}, {4.0f, 22 * 64}, {10.0f, 240 * 64}};
  for (const int channels : {1, 3})
    for (const Case& c : cases)
      for (const int level : {0, 100, 5000, 200000}) {
        const cv::Mat src(2, 2, CV_32SC(channels), cv::Scalar::all(level));
        cv::Mat ref(1, 1, CV_16SC1, cv::Scalar(512)), portrait, sky, out;
        LinearFusionParams p;
        p.tone_length = 10;
        p.centre = 148;
        p.hdr_offset = c.hdr_offset;
        p.lift_max = 0.16f;
        linear_fusion_scale_map(src, out, ref, portrait, sky, p);
        ASSERT_EQ(out.type(), CV_16UC(channels));
        ASSERT_EQ(out.size(), src.size());
        // 18-bit input, 14-bit output, Q6 gains; a single channel is rounded.
        const auto scaled = [&](int gain) {
          const int64_t product = int64_t{level} * gain + (channels == 1 ? 512 : 0);
          return std::min<int64_t>(product >> 10, 16383);
        };
        const int got = out.ptr<uint16_t>(1)[channels];
        EXPECT_GE(got, scaled(64)) << c.hdr_offset << " " << level << " " << channels;
        EXPECT_LE(got, scaled(c.most_gain)) << c.hdr_offset << " " << level << " " << channels;
      }
}

TEST(DemosaicRoad, FusesFourExposuresAndRecoversHighlights) {
  const test::Burst& burst = RoadBurst();
  const int pattern = static_cast<int>(burst.settings.pattern);
  std::vector<int16_t> gamma(1 << kBits), degamma(1 << kBits);
  make_gamma_lut(gamma.data(), kBits, 2.2f);
  make_degamma_lut(degamma.data(), kBits, 1 / 2.2f);
  const std::vector<cv::Mat> frames = test::RoadExposures(burst, 2);
  std::vector<cv::Mat> grays, ratios, weights(5);
  test::SplitExposures(frames, pattern, gamma, grays, ratios);
  // One frame more than there are exposures, as the pipeline's frame vector holds.
  for (cv::Mat& w : weights) w.create(kHeight, kWidth, CV_16UC1);
  cv::Mat hl_ghost = cv::Mat::zeros(kHeight, kWidth, CV_8UC1), base_ghost = hl_ghost.clone();
  cv::Mat out(kHeight, kWidth, CV_16UC1);
  EXPECT_EQ(RawHDRFusion(weights, grays, ratios, hl_ghost, base_ghost, cv::Mat(), cv::Mat(), out,
                         test::kRoadMidValues, 200, 30, 0.02f),
            0);
  EXPECT_TRUE(base_ghost.empty());
  EXPECT_TRUE(ratios[1].empty());
  for (int y = 0; y < kHeight; y += 97)
    for (int x = 0; x < kWidth; x += 89) {
      int sum = 0;
      for (int k = 0; k < 4; ++k) sum += weights[k].at<int16_t>(y, x);
      ASSERT_NEAR(sum, 4095, 8) << x << "," << y;
    }
  luma_ratio_to_raw(out, ratios[0], degamma.data());
  // Where the reference clips, the fused frame holds the darker exposures' detail: no flat
  // white areas beyond a few lights.
  const int white = (1 << kBits) - 1;
  EXPECT_LT(cv::countNonZero(out >= white), static_cast<int>(out.total() / 200));
  EXPECT_GT(cv::countNonZero(frames[2] >= ((1023 - 64) << 4) - 16), 0);
  MaybeWrite("demosaic_road_fused", out, burst);
  // The tone step brightens the shadows, keeping the recovered highlights.
  const double before = cv::mean(out)[0];
  cv::Mat portrait, sky;
  EXPECT_EQ(raw_dro_tonemap(out, portrait, sky, pattern, kBits, 20, 15, 1.0f), 0);
  EXPECT_GT(cv::mean(out)[0], before);
  EXPECT_LT(cv::countNonZero(out >= white), static_cast<int>(out.total() / 200));
  MaybeWrite("demosaic_road", out, burst);
  MaybeWrite("demosaic_road_reference", frames[2], burst);
}

}  // namespace
}  // namespace dl
