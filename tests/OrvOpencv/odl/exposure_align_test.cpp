#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "OrvOpencv/odl/exposure_align.h"
#include "support/burst.h"

namespace dl {
namespace {

struct Aligned {
  test::Burst burst;
  ExposureAlignment align;
};

Aligned Align(std::vector<double> evs, bool noise = true) {
  test::BurstSettings s;
  s.width = 1280;
  s.height = 960;
  s.evs = std::move(evs);
  s.noise = noise;
  s.seed = 8;
  Aligned a{test::MakeBurst(s), {}};
  ExposureAlignment& e = a.align;
  e.fusion_num = static_cast<int>(s.evs.size());
  e.ref_id = e.fusion_num - 1;
  e.thumb_w = s.width / 4;
  e.thumb_h = s.height / 4;
  e.bit_depth = s.depth;
  e.bayer = static_cast<int>(s.pattern);
  // The pipeline hands over frames with the black level taken away.
  for (auto& f : a.burst.frames) {
    for (uint16_t& v : f.raw.pixels) v = static_cast<uint16_t>(std::max(v - s.black_level, 0));
    e.frames.emplace_back(s.height, s.width, CV_16UC1, f.raw.pixels.data());
    e.evs.push_back(static_cast<float>(f.ev));
  }
  return a;
}

TEST(ExposureAlignment, RecoversTheShakeOfEachExposure) {
  Aligned a = Align({-2, -1, 0});
  ASSERT_EQ(a.burst.reference, 2);
  a.align.get_warp_martix();
  const ExposureAlignment& e = a.align;
  for (int i = 0; i < 2; ++i) {
    const test::Shake& s = a.burst.frames[i].shake;
    const std::vector<double>& h = e.homo_matrix[i];
    // A frame that sees the reference moved by d shows its points at -d, in quarter pixels.
    EXPECT_NEAR(h[2], -s.dx / 4, 0.25) << "frame " << i;
    EXPECT_NEAR(h[5], -s.dy / 4, 0.25) << "frame " << i;
    const double w = h[6] * 160 + h[7] * 120 + h[8];
    EXPECT_NEAR(e.offsetX[i].at<float>(120, 160), (h[0] * 160 + h[1] * 120 + h[2]) / w - 160, 1e-3);
    EXPECT_NEAR(e.offsetY[i].at<float>(120, 160), (h[3] * 160 + h[4] * 120 + h[5]) / w - 120, 1e-3);
  }
  EXPECT_EQ(e.homo_matrix[2], (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_TRUE(e.offsetX[2].empty());
  // The exposure normalisation and the histogram matching bring frame 0 to the reference.
  EXPECT_NEAR(e.avg_lums[1], e.avg_lums[2], 0.1 * e.avg_lums[2] + 2);
}

TEST(ExposureAlignment, HighlightPassOnlyWhenAsked) {
  // The chart's blue and cyan squares are blue highlights; level 2 pulls harder than level 1.
  double changed[3] = {};
  for (int level : {0, 1, 2}) {
    Aligned a = Align({-1, 0}, false);
    const cv::Mat before = a.align.frames[0].clone();
    a.align.tuning.reduce_hl_blue = level;
    a.align.get_warp_martix();
    changed[level] = cv::norm(before, a.align.frames[0], cv::NORM_L1);
    if (level > 0) {
      EXPECT_EQ(a.align.hl_blue_mask.size(), cv::Size(320, 240));
    }
  }
  EXPECT_EQ(changed[0], 0);
  EXPECT_GT(changed[1], 0);
  EXPECT_GT(changed[2], changed[1]);
}

TEST(ExposureAlignment, ColourMatrixHighlightPassMakesNoWhiteSamples) {
  // The demosaic undershoots beside the sharp edges of the blue squares and lamps; those
  // negative values must stay negative, not come back as bright samples.
  Aligned a = Align({-1, 0}, false);
  const cv::Mat before = a.align.frames[0].clone();
  a.align.tuning.reduce_hl_blue = 2;
  a.align.tuning.hl_blue_mode = 1;
  const float ccm[9] = {1.6f, -0.4f, -0.2f, -0.3f, 1.5f, -0.2f, -0.1f, -0.5f, 1.6f};
  std::copy(std::begin(ccm), std::end(ccm), a.align.ccm);
  a.align.get_warp_martix();
  const cv::Mat& after = a.align.frames[0];
  double peak = 0;
  cv::minMaxLoc(before, nullptr, &peak);
  int risen = 0, changed = 0;
  for (int y = 0; y < after.rows; ++y)
    for (int x = 0; x < after.cols; ++x) {
      const int was = before.at<uint16_t>(y, x), now = after.at<uint16_t>(y, x);
      changed += now != was;
      risen += now > std::max(2 * was, was + 512) && now > peak / 4;
    }
  EXPECT_GT(changed, 0);
  EXPECT_EQ(risen, 0);
}

TEST(ExposureAlignment, FaceColourIsMeasuredOnlyWhenEnabled) {
  OrvRect face{40, 40, 400, 400};
  const ODL_FACEINFO faces{1, &face, nullptr};
  for (float strength : {-1.0f, 20.0f}) {
    Aligned a = Align({-1, 0}, false);
    a.align.faces = &faces;
    a.align.tuning.face_color_strength = strength;
    a.align.get_warp_martix();
    // The dark, grey-brown scene is neither red nor blue enough for a correction.
    EXPECT_EQ(a.align.tuning.face_color_strength, strength);
  }
}

TEST(ExposureAlignment, RowMeansOfAPlane) {
  cv::Mat m(3, 4, CV_8UC1);
  const uint8_t v[12] = {1, 2, 3, 4, 10, 10, 10, 11, 0, 0, 0, 3};
  std::copy(v, v + 12, m.data);
  // Row means 2, 10, 0 (integer), then (2 + 10 + 0) / 3.
  EXPECT_EQ(calcImg_Lum(m), 4);
  EXPECT_EQ(calcImg_Lum(cv::Mat()), 0);
}

}  // namespace
}  // namespace dl
