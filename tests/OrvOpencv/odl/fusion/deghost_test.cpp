#include "OrvOpencv/odl/fusion/deghost.h"

#include "support/burst.h"
#include "support/scene.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace dl {
namespace {

constexpr int kWidth = 1280, kHeight = 1024, kThumb = 4;

// Gray thumbnails brought to the reference's brightness: 4 x 4 block means above black, times
// 2^-ev, gamma-encoded to 8 bits.
std::vector<cv::Mat> NormalisedThumbs(const test::Burst& burst) {
  std::vector<cv::Mat> thumbs;
  const double white = burst.WhiteLevel() - burst.spec.black_level;
  for (const test::Frame& f : burst.frames) {
    cv::Mat raw(f.raw.height, f.raw.width, CV_16UC1, const_cast<uint16_t*>(f.raw.pixels.data()));
    cv::Mat level;
    raw.convertTo(level, CV_32F, std::exp2(-f.ev), -burst.spec.black_level * std::exp2(-f.ev));
    cv::resize(level, level, cv::Size(kWidth / kThumb, kHeight / kThumb), 0, 0, cv::INTER_AREA);
    cv::Mat gray(level.size(), CV_8UC1);
    for (int i = 0; i < static_cast<int>(gray.total()); ++i)
      gray.at<uint8_t>(i) = cv::saturate_cast<uint8_t>(
          255 * std::pow(std::clamp(level.at<float>(i) / white, 0.0, 1.0), 1 / 2.2));
    thumbs.push_back(gray);
  }
  return thumbs;
}

struct Masks {
  cv::Mat base, hl, low, hl_static;
};

Masks Detect(bool moving) {
  test::BurstSpec spec;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.evs = {-4, -2, 0};
  spec.max_shake = 0;
  spec.moving_object = moving;
  const test::Burst burst = test::MakeBurst(spec);
  const std::vector<cv::Mat> thumbs = NormalisedThumbs(burst);
  const GhostRect whole{0, 0, thumbs[0].cols, thumbs[0].rows};
  GhostTuning tuning;
  tuning.down_scale = 2;
  tuning.ghost_thresh = 8;
  tuning.hl_blob_ratio = 0.3f;
  tuning.dark_blob_ratio = 0.3f;
  Masks m;
  calc_ghost_area(thumbs, {-4, -2, 0}, {whole, whole, whole}, m.base, m.hl, m.low, m.hl_static, 2,
                  tuning, 16 * 100);
  return m;
}

TEST(GhostArea, CoversTheMovingObject) {
  const Masks m = Detect(true);
  ASSERT_EQ(m.base.size(), cv::Size(kWidth / kThumb, kHeight / kThumb));
  // The disc where the -2 EV frame and the reference show it, in thumbnail pixels.
  const test::NightScene scene(kWidth, kHeight, test::BurstSpec{}.seed);
  cv::Mat object = cv::Mat::zeros(m.base.size(), CV_8UC1);
  for (const int step : {1, 2})
    cv::circle(object, cv::Point2d(scene.MovingX(step), scene.MovingY()) / kThumb,
               static_cast<int>(scene.MovingRadius() / kThumb) - 1, 255, cv::FILLED);
  const int area = cv::countNonZero(object);
  const int covered = cv::countNonZero(object & (m.base > 0));
  EXPECT_GE(covered, 0.9 * area) << covered << " of " << area;
  // And little beyond it: the weaker thresholds' blobs and the growth steps add a margin of
  // about four small-size pixels.
  cv::Mat near;
  cv::dilate(object, near, cv::Mat(), {-1, -1}, 16);
  EXPECT_LT(cv::countNonZero((m.base > 0) & ~near), area / 10);
  EXPECT_TRUE(m.low.empty());  // -4 EV is ignored unless enabled
}

TEST(GhostArea, StillSceneGivesEmptyMasks) {
  const Masks m = Detect(false);
  EXPECT_EQ(cv::countNonZero(m.base), 0);
  EXPECT_EQ(cv::countNonZero(m.hl), 0);
}

TEST(GhostArea, IdenticalExposuresMarkOnlyStaticHighlights) {
  cv::Mat gray(120, 160, CV_8UC1, cv::Scalar(90));
  gray(cv::Rect(40, 40, 40, 30)).setTo(255);
  const GhostRect whole{0, 0, 160, 120};
  GhostTuning tuning;
  tuning.down_scale = 4;
  tuning.low_ghost_enable = 1;
  Masks m;
  calc_ghost_area({gray, gray, gray}, {-4, -2, 0}, {whole, whole, whole}, m.base, m.hl, m.low,
                  m.hl_static, 2, tuning, 0);
  EXPECT_EQ(cv::countNonZero(m.base), 0);
  EXPECT_EQ(cv::countNonZero(m.hl), 0);
  EXPECT_EQ(cv::countNonZero(m.low), 0);
  EXPECT_FALSE(m.low.empty());  // -4 EV took part
  EXPECT_EQ(m.hl_static.at<uint8_t>(55, 60), 255);
  EXPECT_EQ(m.hl_static.at<uint8_t>(10, 10), 0);
}

TEST(GhostArea, MapBuilders) {
  const cv::Mat ref(8, 8, CV_8UC1, cv::Scalar(200));
  cv::Mat frame(8, 8, CV_8UC1, cv::Scalar(180)), diff, mask;
  frame.at<uint8_t>(4, 4) = 0;  // outside the warped area
  calc_diff_map(frame, ref, diff, {0, 0, 8, 8});
  EXPECT_EQ(diff.at<uint8_t>(3, 3), 20);
  EXPECT_EQ(diff.at<uint8_t>(4, 4), 0);
  EXPECT_EQ(diff.at<uint8_t>(0, 3), 0);  // the valid rectangle shrunk by one
  EXPECT_EQ(diff.at<uint8_t>(6, 6), 20);
  EXPECT_EQ(diff.at<uint8_t>(7, 6), 0);
  // T(200) = 12: a difference of exactly 12 + 8 is not a ghost, 21 is.
  threshold_diff_map(diff, mask, ref, 8);
  EXPECT_EQ(mask.at<uint8_t>(3, 3), 0);
  diff.setTo(21);
  threshold_diff_map(diff, diff, ref, 8);
  EXPECT_EQ(diff.at<uint8_t>(3, 3), 255);
  calc_center_diff_map(frame, ref, diff, {0, 0, 8, 8});
  EXPECT_EQ(diff.at<uint8_t>(2, 2), 10);
  EXPECT_EQ(diff.at<uint8_t>(1, 2), 0);
}

}  // namespace
}  // namespace dl
