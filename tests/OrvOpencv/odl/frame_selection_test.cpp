// The choice of the reference and the frames kept from a run of one exposure, on frames whose
// sharpness and brightness the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "OrvOpencv/odl/frame_selection.h"

namespace dl::test {
namespace {

constexpr int kRows = 256, kCols = 384;

enum class Look { kSharp, kSofter, kBlurred, kDarker9, kDarker1, kFlat };

// 10-bit samples: a fixed random texture, softened, blurred or lowered. Lowering every sample by
// 2 k lowers the half-size luminance (the 2 x 2 sum >> 3) by k.
cv::Mat Samples(Look look) {
  cv::Mat m(kRows, kCols, CV_16UC1);
  cv::RNG rng(7);
  rng.fill(m, cv::RNG::UNIFORM, 200, 400);  // half-size luminance 100 .. 200, never clipped
  if (look == Look::kSofter) cv::GaussianBlur(m, m, cv::Size(0, 0), 0.6);
  if (look == Look::kBlurred) cv::GaussianBlur(m, m, cv::Size(0, 0), 3.0);
  if (look == Look::kDarker9) m -= 18;
  if (look == Look::kDarker1) m -= 2;
  if (look == Look::kFlat) m.setTo(400);
  return m;
}

struct Selection {
  std::vector<cv::Mat> planes;
  std::vector<ODL_RAWImage> frames;
  int kept = 0, reference = -1;

  explicit Selection(const std::vector<Look>& looks) {
    for (Look l : looks) planes.push_back(Samples(l));
    for (cv::Mat& p : planes) {
      ODL_RAWImage f{};
      f.data = p.ptr<uint16_t>();
      f.i32Width = kCols;
      f.i32Height = kRows;
      f.step = static_cast<int32_t>(p.step);
      f.depth = 10;
      f.ispGain = 1;
      f.lLuxIndex = 300;
      frames.push_back(f);
    }
  }
  // Which input each kept frame was, in the order select_frames left them.
  std::vector<int> Select(int keep_min, int select_mode = 0, int ref_candidates = 2) {
    kept = static_cast<int>(frames.size());
    const ODL_FACEINFO no_faces{0, nullptr, nullptr};
    select_frames(frames, &kept, ref_candidates, keep_min, &reference, no_faces, select_mode, 2001,
                  1.0f);
    std::vector<int> order;
    for (int i = 0; i < kept; ++i)
      for (size_t k = 0; k < planes.size(); ++k)
        if (frames[i].data == planes[k].ptr<uint16_t>()) order.push_back(static_cast<int>(k));
    return order;
  }
};

using enum Look;

TEST(FrameSelection, SharpestCandidateLeadsAndBlurredFramesAreDropped) {
  Selection run({kSofter, kSharp, kSharp, kBlurred, kBlurred, kSharp});
  const std::vector<int> order = run.Select(3);
  // The sharper of the two candidates leads; the blurred frames fall below 0.95 of its score
  // and the softened first frame below 0.92.
  EXPECT_EQ(run.reference, 1);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(std::min(order[1], order[2]), 2);
  EXPECT_EQ(std::max(order[1], order[2]), 5);
}

TEST(FrameSelection, NoSharpnessDropWhenEveryFrameMustStay) {
  Selection run({kSharp, kSharp, kBlurred, kSharp});
  EXPECT_EQ(run.Select(4), (std::vector<int>{0, 1, 2, 3}));
}

TEST(FrameSelection, SelectModeSevenKeepsTheFirstFrameAsReference) {
  Selection run({kSofter, kSharp, kSharp});
  const std::vector<int> order = run.Select(3, 7);
  EXPECT_EQ(order[0], 0);
}

TEST(FrameSelection, BrighterOrDarkerFramesLeaveTheSet) {
  // A frame 9 levels darker is dropped and the last kept frame takes its place; 1 level is
  // within the tolerance of 8, except in select mode 9.
  Selection darker({kSharp, kSharp, kDarker9, kSharp});
  EXPECT_EQ(darker.Select(4), (std::vector<int>{0, 1, 3}));
  Selection slight({kSharp, kSharp, kDarker1, kSharp});
  EXPECT_EQ(slight.Select(4), (std::vector<int>{0, 1, 2, 3}));
  Selection strict({kSharp, kSharp, kDarker1, kSharp});
  EXPECT_EQ(strict.Select(4, 9), (std::vector<int>{0, 1, 3}));
}

TEST(FrameSelection, FlatBurstTakesTheFirstFrameAndKeepsWhatMustStay) {
  Selection run({kFlat, kFlat, kFlat, kFlat});
  const std::vector<int> order = run.Select(2);
  EXPECT_EQ(run.reference, 0);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], 0);
}

}  // namespace
}  // namespace dl::test

namespace dl::test {
namespace {

// The half-size gray of the selection, against a plain loop over its documented steps: the 2 x 2
// sum less four blacks, at least 0, times the rounded gain, shifted to 8 bits and clipped. Odd
// widths leave tails past any vector width; a padded stride must not be read as samples.
TEST(FrameSelection, HalfSizeGrayFollowsItsFormula) {
  struct Case {
    int cols, depth, black;
    float gain;
  };
  for (const Case c : {Case{34, 10, 64, 1.0f}, Case{386, 14, 1024, 2.4f}, Case{70, 12, 0, 7.0f}}) {
    cv::Mat padded(6, c.cols + 16, CV_16UC1);
    cv::RNG(c.cols).fill(padded, cv::RNG::UNIFORM, 0, 1 << c.depth);
    const cv::Mat samples = padded.colRange(0, c.cols);
    ODL_RAWImage f{};
    f.data = padded.ptr<uint16_t>();
    f.i32Width = c.cols;
    f.i32Height = samples.rows;
    f.step = static_cast<int32_t>(padded.step);
    f.depth = c.depth;
    f.ispGain = c.gain;
    f.lBlackLevel[0] = c.black;
    cv::Mat gray;
    RAWImage_G_downsample(f, gray, 2);
    ASSERT_EQ(gray.size(), cv::Size(c.cols / 2, samples.rows / 2));
    const int64_t gain = std::lround(c.gain);
    for (int y = 0; y < gray.rows; ++y)
      for (int x = 0; x < gray.cols; ++x) {
        int64_t sum = -4 * c.black;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) sum += samples.at<uint16_t>(2 * y + dy, 2 * x + dx);
        const int64_t scaled = (std::max<int64_t>(sum, 0) * gain) >> (c.depth - 7);
        const int64_t expected = std::min<int64_t>(scaled, 255);
        ASSERT_EQ(gray.at<uint8_t>(y, x), expected) << c.cols << " at " << x << ", " << y;
      }
  }
}

}  // namespace
}  // namespace dl::test
