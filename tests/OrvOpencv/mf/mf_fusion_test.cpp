#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "OrvOpencv/mf/mf_fusion.h"
#include "support/burst.h"
#include "support/png.h"

namespace dl {
namespace {

// The lamps and the chart scale with the frame, the shake does not: at 1600 x 1200 a shake of
// up to 2 px is about the standard burst's share of the frame.
constexpr int kWidth = 1600, kHeight = 1200;
constexpr double kShake = 2;
// Smaller bursts where only agreement matters.
constexpr int kSmallWidth = 800, kSmallHeight = 600;

test::BurstSettings SixFrames(bool moving, bool small = false) {
  test::BurstSettings settings;
  settings.width = small ? kSmallWidth : kWidth;
  settings.height = small ? kSmallHeight : kHeight;
  settings.evs = {0, 0, 0, 0, 0, 0};
  settings.max_shake = kShake;
  settings.moving_object = moving;
  settings.seed = moving ? 5 : 3;
  return settings;
}

// The merge's working scale, in double precision: 14 bits above black, stretched to white,
// times the lens-shading map of a disabled table (white balance 1.0: 1025 / 1024).
struct WorkingScale {
  double black14, factor;
  explicit WorkingScale(const test::BurstSettings& settings) {
    black14 = settings.black_level << (14 - settings.depth);
    const double g = std::trunc(1024.0 * 16383 / (16383 - black14) + 0.5);
    factor = g / 1024 * 1025 / 1024;
  }
  double operator()(uint16_t s, int depth) const {
    return (double(s) * (1 << (14 - depth)) - black14) * factor;
  }
};

struct Merged {
  test::Burst burst;
  std::vector<uint16_t> reference;  // frame 0 as captured
  std::vector<uint16_t> result;
  int status = -1;
  int calls = 0;
};

Merged RunMerge(const test::BurstSettings& settings, int cancel_at_call = 0) {
  Merged m{test::MakeBurst(settings), {}, {}, -1, 0};
  m.reference = m.burst.frames[0].raw.pixels;
  std::vector<ODL_RAWImage> frames;
  for (int i = 0; i < static_cast<int>(m.burst.frames.size()); ++i)
    frames.push_back(test::RawImageOf(m.burst, i));
  auto mf = create_mf_impl(frames, static_cast<int>(frames.size()), nullptr, cv::Mat());
  mf->set_tilesize(32);
  mf->user_data = &m;
  mf->mf_callback = [cancel_at_call](int, int, void* user) {
    auto* run = static_cast<Merged*>(user);
    return ++run->calls == cancel_at_call ? 6 : 0;
  };
  m.status = mf->process();
  mf->release_buffers();
  m.result = m.burst.frames[0].raw.pixels;
  return m;
}

struct Errors {
  double reference = 0, result = 0, result_mean = 0, truth_mean = 0;
  double GainDb() const { return 10 * std::log10(reference / result); }
};

// Mean squared errors against the ground truth over [x0, x1) x [y0, y1).
Errors Measure(const Merged& m, int x0, int y0, int x1, int y1) {
  const test::BurstSettings& settings = m.burst.settings;
  const WorkingScale scale(settings);
  const test::RawPlane& clean = m.burst.frames[0].clean;
  Errors e;
  double n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const size_t i = static_cast<size_t>(y) * settings.width + x;
      const double truth = scale(clean.pixels[i], settings.depth);
      const double ref = std::max(0.0, scale(m.reference[i], settings.depth));
      const double got = m.result[i];
      e.reference += (ref - truth) * (ref - truth);
      e.result += (got - truth) * (got - truth);
      e.result_mean += got;
      e.truth_mean += truth;
      ++n;
    }
  e.reference /= n;
  e.result /= n;
  e.result_mean /= n;
  e.truth_mean /= n;
  return e;
}

TEST(TileFusion, SixShakenFramesGainSixDecibels) {
  const Merged m = RunMerge(SixFrames(false));
  ASSERT_EQ(m.status, 0);
  EXPECT_EQ(m.calls, 4);
  const Errors e = Measure(m, 16, 16, kWidth - 16, kHeight - 16);
  EXPECT_GE(e.GainDb(), 6.0);
  RecordProperty("gain_db", std::to_string(e.GainDb()));
  EXPECT_NEAR(e.result_mean / e.truth_mean, 1.0, 0.01);
  // A look at the result, in the working scale's 14 bits.
  test::RawPlane plane{kWidth, kHeight, m.result};
  test::WritePreviewPng("tile_fusion_merged.png", plane, m.burst.settings.pattern, 0, 16383, 4.0);
  test::RawPlane before{kWidth, kHeight, m.reference};
  test::WritePreviewPng("tile_fusion_reference.png", before, m.burst.settings.pattern,
                        m.burst.settings.black_level, m.burst.WhiteLevel(), 4.0);
}

TEST(TileFusion, NoWorseThanTheReferenceAroundAMovingObject) {
  const Merged m = RunMerge(SixFrames(true));
  ASSERT_EQ(m.status, 0);
  // The disc moves from 0.15 to 0.30 of the width at 0.35 of the height; radius 0.05 of it.
  const int r = kHeight / 20 + 16;
  const int x0 = int(0.15 * kWidth) - r, x1 = int(0.30 * kWidth) + r;
  const int y0 = int(0.35 * kHeight) - r, y1 = int(0.35 * kHeight) + r;
  const Errors around = Measure(m, x0, y0, x1, y1);
  EXPECT_LE(around.result, around.reference);
  // Block by block the disc leaves no ghost, which would cost a hundred times the noise: no
  // 16 x 16 block is much worse than the reference.
  for (int by = y0; by + 16 <= y1; by += 16)
    for (int bx = x0; bx + 16 <= x1; bx += 16) {
      const Errors b = Measure(m, bx, by, bx + 16, by + 16);
      EXPECT_LE(b.result, 2 * b.reference) << "block at " << bx << ", " << by;
    }
  test::RawPlane plane{kWidth, kHeight, m.result};
  test::WritePreviewPng("tile_fusion_moving.png", plane, m.burst.settings.pattern, 0, 16383, 4.0);
}

TEST(TileFusion, SameResultOnOneAndEightThreads) {
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  const Merged one = RunMerge(SixFrames(true, true));
  cv::setNumThreads(8);
  const Merged eight = RunMerge(SixFrames(true, true));
  cv::setNumThreads(threads);
  ASSERT_EQ(one.status, 0);
  EXPECT_TRUE(one.result == eight.result);
}

TEST(TileFusion, CancellationStopsTheMerge) {
  for (int call : {1, 2, 3, 4}) {
    const Merged m = RunMerge(SixFrames(false, true), call);
    EXPECT_EQ(m.status, 6) << "cancelled at call " << call;
    EXPECT_EQ(m.calls, call);
  }
}

TEST(TileFusion, IdenticalFramesMergeToThemselvesUpToTheEdges) {
  // Two noise-free frames that do not move: every weight is 1, and every quad, also those of
  // the first and last tile rows and columns, must come back as it went in.
  test::BurstSettings settings = SixFrames(false, true);
  settings.evs = {0, 0};
  settings.max_shake = 0;
  settings.noise = false;
  const Merged m = RunMerge(settings);
  ASSERT_EQ(m.status, 0);
  const WorkingScale scale(settings);
  // The merge covers whole 16-pixel blocks: 800 x 592. Matching on 10-bit luma leaves smooth
  // near-flat areas a little freedom.
  int wrong = 0;
  for (int y = 0; y < kSmallHeight / 16 * 16; ++y)
    for (int x = 0; x < kSmallWidth; ++x) {
      const size_t i = static_cast<size_t>(y) * kSmallWidth + x;
      const double want = std::clamp(scale(m.reference[i], settings.depth), 0.0, 16383.0);
      if (std::abs(m.result[i] - want) > 2.5 + 0.003 * want && ++wrong < 5)
        ADD_FAILURE() << "at " << x << ", " << y << ": " << m.result[i] << " for " << want;
    }
  EXPECT_EQ(wrong, 0);
}

TEST(TileFusion, SetupAndValidRectangle) {
  std::vector<uint16_t> pixels(4000 * 3000);
  ODL_RAWImage frame{};
  frame.data = pixels.data();
  frame.i32Width = 4000;
  frame.i32Height = 3000;
  frame.step = 8000;
  frame.depth = 10;
  auto mf = create_mf_impl({frame}, 1, nullptr, cv::Mat());
  const OrvRect r = mf->get_valid_rect();
  EXPECT_EQ(r.left, 8);
  EXPECT_EQ(r.top, 8);
  EXPECT_EQ(r.right, 4000);
  EXPECT_EQ(r.bottom, 2992);
  EXPECT_EQ(mf->tilesize, 64);
  EXPECT_FLOAT_EQ(mf->noise_scale, 4.0f);
  // Frames too small for the tiles are refused and left as they are.
  frame.i32Width = 240;
  frame.i32Height = 200;
  frame.step = 480;
  pixels.assign(pixels.size(), 77);
  auto small = create_mf_impl({frame, frame}, 2, nullptr, cv::Mat());
  EXPECT_EQ(small->process(), 2);
  EXPECT_EQ(pixels[0], 77);
}

}  // namespace
}  // namespace dl
