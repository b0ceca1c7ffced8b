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
  const double white = burst.WhiteLevel() - burst.settings.black_level;
  for (const test::Frame& f : burst.frames) {
    cv::Mat raw(f.raw.height, f.raw.width, CV_16UC1, const_cast<uint16_t*>(f.raw.pixels.data()));
    cv::Mat level;
    raw.convertTo(level, CV_32F, std::exp2(-f.ev), -burst.settings.black_level * std::exp2(-f.ev));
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
  test::BurstSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.evs = {-4, -2, 0};
  settings.max_shake = 0;
  settings.moving_object = moving;
  const test::Burst burst = test::MakeBurst(settings);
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
  const test::NightScene scene(kWidth, kHeight, test::BurstSettings{}.seed);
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

namespace dl {
namespace {

struct FrameMasksFixture {
  static constexpr int kCols = 128, kRows = 96;
  std::vector<cv::Mat> native, thumb, norm, frames;
  cv::Mat base_ghost = cv::Mat::zeros(kRows, kCols, CV_8UC1), hl_ghost = base_ghost.clone();

  explicit FrameMasksFixture(int raw_level) {
    for (int k = 0; k < 3; ++k) {
      native.emplace_back(kRows, kCols, CV_8UC1, cv::Scalar(100));
      thumb.emplace_back(kRows, kCols, CV_8UC1, cv::Scalar(100));
      norm.emplace_back();
      frames.emplace_back(4 * kRows, 4 * kCols, CV_16UC1, cv::Scalar(raw_level));
    }
    thumb[0](cv::Rect(64, 0, 64, kRows)).setTo(240);  // the darkest saturates on the right
  }
  void Run() {
    calc_frame_ghost_masks(native, thumb, norm, frames, 0, 10, base_ghost, hl_ghost, 3, 2);
  }
};

TEST(FrameGhostMasks, SaturationGhostsAndTheReferenceRefinement) {
  FrameMasksFixture f(400);
  f.base_ghost(cv::Rect(4, 4, 40, 40)).setTo(255);  // a plain ghost: only the reference
  f.base_ghost(cv::Rect(80, 50, 40, 40)).setTo(255);
  f.hl_ghost(cv::Rect(80, 50, 40, 40)).setTo(255);  // a highlight ghost: the exposure below
  f.Run();
  // Exposure 0 stays two-valued: 255 where unsaturated, 0 where saturated or ghosted.
  EXPECT_EQ(f.norm[0].at<uint8_t>(70, 20), 255);
  EXPECT_EQ(f.norm[0].at<uint8_t>(10, 100), 0);
  EXPECT_EQ(f.norm[0].at<uint8_t>(24, 24), 0);
  // Away from edges the softened masks are flat: the halved 255 is 128 (the reference's within
  // the rounding of its fixed-point refinement).
  EXPECT_EQ(f.norm[1].at<uint8_t>(70, 20), 128);
  EXPECT_EQ(f.norm[1].at<uint8_t>(24, 24), 0);  // plain ghost: only the reference
  EXPECT_NEAR(f.norm[2].at<uint8_t>(24, 24), 128, 1);
  EXPECT_EQ(f.norm[1].at<uint8_t>(70, 100), 128);  // highlight ghost: the exposure below
  EXPECT_EQ(f.norm[2].at<uint8_t>(70, 100), 0);

  // A raw green sum of 4095 (10-bit white) takes 31 off the reference weight.
  FrameMasksFixture white(1023);
  white.Run();
  EXPECT_NEAR(white.norm[2].at<uint8_t>(70, 20), 128 - 31, 1);
}

TEST(FrameGhostMasks, GuidedCoefficientsOfAnEmptyInputAreZero) {
  cv::Mat I(20, 30, CV_8UC1), p = cv::Mat::zeros(20, 30, CV_8UC1), a, b;
  cv::RNG(3).fill(I, cv::RNG::UNIFORM, 0, 256);
  PixdOffscreen guide{PIXD_PAF_GRAY, 30, 20, {I.data}, {30}};
  PixdOffscreen input{PIXD_PAF_GRAY, 30, 20, {p.data}, {30}};
  guided_coeffs(nullptr, &guide, &input, 8, nullptr, a, b, 1, 30, 1.0f);
  EXPECT_EQ(cv::countNonZero(a), 0);
  EXPECT_EQ(cv::countNonZero(b), 0);
  // p = I: a close to 1 (1024) and b close to 0 where the guide varies.
  guided_coeffs(nullptr, &guide, &guide, 8, nullptr, a, b, 1, 30, 1.0f);
  EXPECT_NEAR(a.at<int16_t>(10, 15), 1024, 10);
  EXPECT_NEAR(b.at<int32_t>(10, 15), 0, 1024 * 2);
}

// The coefficients against plain windows of each pixel, edges replicated, on pictures narrower
// and lower than the window and on one larger: the window means, the clipped slope and offset
// in fixed point, then their own window means, truncated.
TEST(FrameGhostMasks, GuidedCoefficientsFollowPlainWindows) {
  constexpr int r = 8, n = (2 * r + 1) * (2 * r + 1);
  struct Size {
    int w, h;
  };
  for (const Size size : {Size{30, 20}, Size{7, 5}, Size{61, 40}}) {
    const int w = size.w, h = size.h;
    cv::Mat I(h, w, CV_8UC1), p(h, w, CV_8UC1), a, b;
    cv::RNG rng(static_cast<uint64_t>(w));
    rng.fill(I, cv::RNG::UNIFORM, 0, 256);
    rng.fill(p, cv::RNG::UNIFORM, 0, 256);
    p(cv::Rect(0, 0, w / 2, h / 2)).setTo(0);  // where the input is empty, both are 0
    PixdOffscreen guide{PIXD_PAF_GRAY, w, h, {I.data}, {w}};
    PixdOffscreen input{PIXD_PAF_GRAY, w, h, {p.data}, {w}};
    guided_coeffs(nullptr, &guide, &input, r, nullptr, a, b, 1, w, 1.0f);
    // Window sums of f(y, x) over the replicated picture.
    auto window = [&](int y, int x, auto f) {
      int64_t sum = 0;
      for (int j = y - r; j <= y + r; ++j)
        for (int i = x - r; i <= x + r; ++i)
          sum += f(std::clamp(j, 0, h - 1), std::clamp(i, 0, w - 1));
      return sum;
    };
    cv::Mat ca(h, w, CV_32S), cb(h, w, CV_32S);
    const float inv_n = 1.0f / n;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto at = [](const cv::Mat& m) {
          return [&m](int j, int i) { return int64_t{m.at<uint8_t>(j, i)}; };
        };
        const int64_t sI = window(y, x, at(I)), sp = window(y, x, at(p));
        const int64_t sIp = window(y, x, [&](int j, int i) { return at(I)(j, i) * at(p)(j, i); });
        const int64_t sII = window(y, x, [&](int j, int i) { return at(I)(j, i) * at(I)(j, i); });
        if (sp < 1) {
          ca.at<int32_t>(y, x) = cb.at<int32_t>(y, x) = 0;
          continue;
        }
        const float mean_I = static_cast<float>(sI) * inv_n,
                    mean_p = static_cast<float>(sp) * inv_n;
        const float cov = static_cast<float>(sIp) * inv_n - mean_I * mean_p;
        const float var = static_cast<float>(sII) * inv_n - mean_I * mean_I;
        const float av = std::clamp(cov / (var + 1.0f), -32.0f, 32.0f);
        const float bv = std::clamp(mean_p - av * mean_I, -4096.0f, 4096.0f);
        ca.at<int32_t>(y, x) = static_cast<int32_t>(av * 1024);
        cb.at<int32_t>(y, x) = static_cast<int32_t>(bv * 16);
      }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int64_t sa =
            window(y, x, [&](int j, int i) { return int64_t{ca.at<int32_t>(j, i)}; });
        const int64_t sb =
            window(y, x, [&](int j, int i) { return int64_t{cb.at<int32_t>(j, i)}; });
        ASSERT_EQ(a.at<int16_t>(y, x), sa / n) << w << " x " << h << " at " << x << ", " << y;
        ASSERT_EQ(b.at<int32_t>(y, x), sb / n * 64) << w << " x " << h << " at " << x << ", " << y;
      }
  }
}

TEST(FrameGhostMasks, GreenThumbnailShifts) {
  const cv::Mat raw10(8, 8, CV_16UC1, cv::Scalar(1000));
  cv::Mat g(2, 2, CV_16SC1);
  downsample4_G(raw10, g, 1, 0, 1);
  EXPECT_EQ(g.at<int16_t>(1, 1), 8000 >> 1);
  const cv::Mat raw8(8, 8, CV_16UC1, cv::Scalar(200));
  downsample4_G(raw8, g, 3, 0, -1);
  EXPECT_EQ(g.at<int16_t>(0, 0), 1600 << 1);
  EXPECT_DEATH(downsample4_G(raw8, g = cv::Mat(3, 2, CV_16SC1), 0, 0, 1),
               "src_h >= \\(4 \\* dst_h\\)");
}

}  // namespace
}  // namespace dl
