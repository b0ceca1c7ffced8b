/*
 * Checks the two steps of defect pixel repair on Bayer frames: detection fills a mask, and
 * interpolation then rewrites the marked samples in place from their neighbours. One test runs
 * both steps on a textured frame with injected defects and compares it with the clean original.
 * The others take the steps apart, with flat frames and hand-made masks that make the exact result
 * predictable. Only interpolation is told the colour pattern, so it is repeated for all four.
 */
#include "OrvOpencv/isp/defect_pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

#include "../raw_fixtures.h"

namespace dl {
namespace {

using testing::MakeBayer;

// A smooth colour texture with mild noise, 14-bit.
cv::Mat TexturedFrame(int rows, int cols, int pattern) {
  cv::RNG rng(11);
  return MakeBayer(rows, cols, pattern, [&](int r, int c, int colour) {
    // For colour 0 the texture stays between about 2200 and 3800 before noise, well above the dead
    // values injected later.
    const double base =
        3000 + 1000 * colour + 800 * std::sin(c / 17.0 + colour) * std::cos(r / 13.0);
    return base + rng.gaussian(8.0);
  });
}

TEST(DefectPixels, RepairsInjectedDefectsAndKeepsCleanSamples) {
  const int rows = 256, cols = 320, defects = 400;
  for (int pattern = 0; pattern < 4; ++pattern) {
    const cv::Mat clean = TexturedFrame(rows, cols, pattern);
    cv::Mat frame = clean.clone();
    cv::RNG rng(5 + pattern);
    std::set<std::pair<int, int>> injected;
    while (static_cast<int>(injected.size()) < defects) {
      // Positions keep two samples away from each edge, since the outer two rows and columns are
      // neither marked nor repaired.
      const int r = rng.uniform(2, rows - 2), c = rng.uniform(2, cols - 2);
      // A repeated position is skipped before the frame is touched, so no sample is damaged twice.
      // The set's size then alternates between odd and even, giving 200 hot and 200 dead samples.
      if (!injected.insert({r, c}).second) continue;
      uint16_t& s = frame.at<uint16_t>(r, c);
      // Hot samples well above, dead ones stuck low.
      s = injected.size() % 2 ? static_cast<uint16_t>(s + rng.uniform(1500, 9000))
                              : static_cast<uint16_t>(rng.uniform(0, 300));
    }
    // Taken after the injection but before the repair, so it shows exactly what the interpolation
    // changed.
    const cv::Mat before = frame.clone();
    cv::Mat mask;
    detect_defect_pixels(frame, mask, 1, 1, 20.0f);
    interpolate_defect_pixels(mask, frame, pattern);

    int found = 0, repaired = 0;
    for (const auto& [r, c] : injected) {
      found += mask.at<uint8_t>(r, c) != 0;
      // An unrepaired hot sample is at least 1500 off, so it cannot pass this limit. The 16-bit
      // values are promoted to int, so the difference may be negative.
      repaired += std::abs(frame.at<uint16_t>(r, c) - clean.at<uint16_t>(r, c)) < 200;
    }
    EXPECT_GE(found, defects * 95 / 100) << "pattern " << pattern;
    EXPECT_GE(repaired, defects * 95 / 100) << "pattern " << pattern;

    // Unmarked samples are never written; the clean samples that a smooth texture gets marked
    // (isolated deviations at ridges) are re-estimated within the noise.
    int far_off = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        if (injected.count({r, c})) continue;
        const int change = std::abs(frame.at<uint16_t>(r, c) - before.at<uint16_t>(r, c));
        if (mask.at<uint8_t>(r, c) == 0) {
          ASSERT_EQ(change, 0) << r << "," << c;
        }
        far_off += change > 32;
      }
    // 256 x 320 / 1000 gives a limit of 81 samples.
    EXPECT_LT(far_off, rows * cols / 1000) << "pattern " << pattern;
  }
}

struct Spot {
  int row, col, value;
};

cv::Mat FlatWith(std::initializer_list<Spot> spots, int level = 100) {
  cv::Mat frame(32, 32, CV_16UC1, cv::Scalar(level));
  for (const Spot& s : spots) frame.at<uint16_t>(s.row, s.col) = static_cast<uint16_t>(s.value);
  return frame;
}

TEST(DefectPixels, DetectionFollowsTheEnabledDirections) {
  struct Case {
    const char* name;
    cv::Mat frame;
    int bright, dark;
    std::vector<std::pair<int, int>> marked;
  };
  // The two hot neighbours are the nearest samples of their own colour in that row, so neither may
  // hide the other. Row 1 and column 30 of a 32 x 32 frame both fall in the outer band of two and
  // stay unmarked.
  const Case cases[] = {
      {"one hot sample", FlatWith({{10, 10, 1100}}), 1, 1, {{10, 10}}},
      {"two hot neighbours",
       FlatWith({{10, 10, 1100}, {10, 12, 1100}}),
       1,
       1,
       {{10, 10}, {10, 12}}},
      {"dark with bright only", FlatWith({{10, 10, 0}}, 500), 1, 0, {}},
      {"dark with both", FlatWith({{10, 10, 0}}, 500), 1, 1, {{10, 10}}},
      {"one above needs both", FlatWith({{10, 10, 101}}), 1, 0, {}},
      {"edge sample", FlatWith({{1, 10, 5000}, {10, 30, 5000}}), 1, 1, {}},
  };
  for (const Case& k : cases) {
    cv::Mat mask;
    detect_defect_pixels(k.frame, mask, k.bright, k.dark, 20.0f);
    // The count together with the check of each listed position proves that nothing else is
    // marked.
    EXPECT_EQ(cv::countNonZero(mask), static_cast<int>(k.marked.size())) << k.name;
    for (const auto& [r, c] : k.marked) EXPECT_EQ(mask.at<uint8_t>(r, c), 255) << k.name;
  }
}

TEST(DefectPixels, CorrectionUsesOnlyUnmarkedNeighbours) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    // A marked sample in a flat frame becomes the flat level.
    cv::Mat frame = FlatWith({{10, 10, 5000}});
    cv::Mat mask = cv::Mat::zeros(frame.size(), CV_8UC1);
    mask.at<uint8_t>(10, 10) = 255;
    interpolate_defect_pixels(mask, frame, pattern);
    EXPECT_EQ(frame.at<uint16_t>(10, 10), 100) << "pattern " << pattern;

    // With every pair broken, the mean of the unmarked same-colour samples at distance 2:
    // (10, 12), (12, 8), (12, 10) and (12, 12).
    frame = FlatWith({{10, 10, 5000}, {12, 12, 300}});
    mask.setTo(0);
    for (const auto& [r, c] :
         {std::pair{10, 10}, {8, 10}, {10, 8}, {8, 8}, {8, 12}, {9, 9}, {9, 11}})
      mask.at<uint8_t>(r, c) = 255;
    interpolate_defect_pixels(mask, frame, pattern);
    EXPECT_EQ(frame.at<uint16_t>(10, 10), (100 + 100 + 100 + 300) / 4) << "pattern " << pattern;

    // Surrounded by marks at distance 2 (and, for green, the diagonals): unchanged.
    frame = FlatWith({{10, 10, 5000}});
    // The marked block covers rows and columns 8 to 12, so no usable source remains and the old
    // value must stay rather than become 0.
    mask.setTo(0);
    for (int r = 8; r <= 12; ++r)
      for (int c = 8; c <= 12; ++c) mask.at<uint8_t>(r, c) = 255;
    interpolate_defect_pixels(mask, frame, pattern);
    EXPECT_EQ(frame.at<uint16_t>(10, 10), 5000) << "pattern " << pattern;
  }
}

TEST(DefectPixels, EdgesNeverChange) {
  cv::Mat frame = testing::NoiseFrame(16, 16, 0, 4000);
  const cv::Mat before = frame.clone();
  // Marking every sample, the edges included, shows that the border is spared because of its
  // position and not its mask.
  const cv::Mat mask(frame.size(), CV_8UC1, cv::Scalar(255));
  interpolate_defect_pixels(mask, frame, 0);
  const cv::Rect inner(2, 2, 12, 12);
  cv::Mat changed = frame != before;
  // The sub-matrix shares its data with changed, so this clears the inner 12 x 12 samples and
  // leaves only differences in the outer two rows and columns.
  changed(inner).setTo(0);
  EXPECT_EQ(cv::countNonZero(changed), 0);
}

}  // namespace
}  // namespace dl
