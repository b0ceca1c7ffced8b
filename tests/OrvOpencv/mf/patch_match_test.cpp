/*
 * Runs the two bodies of the patch matcher by hand on synthetic planes. PatchMatchBody goes over
 * frames and leaves an offset per patch in motion_fields; MatchWeightBody then goes over patches,
 * turns those offsets into absolute positions and fills match_weights and the fallback marks in
 * grays. Both work on the state of one shared MF_Impl, so matching has to come before weighing.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <vector>

#include "OrvOpencv/mf/mf_fusion.h"
#include "OrvOpencv/mf/patch_match.h"

namespace dl {
namespace {

constexpr int kRows = 272, kCols = 320;  // match planes: one level, 33 x 39 patches

// Blurred noise around `level`, 16-bit.
cv::Mat Plane(double level, double amplitude, uint64_t seed = 4) {
  // The fixed seed makes the plane repeatable, and the blur gives it structure wider than one
  // pixel for the matcher to follow.
  cv::Mat noise(kRows, kCols, CV_32F), smooth, out;
  cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, 1);
  cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2);
  smooth = smooth * (amplitude * 4) + level;
  smooth.convertTo(out, CV_16U);
  return out;
}

// Moves the content by (+dx, +dy), so a patch of the input at (x, y) is found at (x + dx, y + dy)
// in the result. Reflection fills the uncovered border.
cv::Mat Shifted(const cv::Mat& in, int dx, int dy) {
  cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy), out;
  cv::warpAffine(in, out, m, in.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT_101);
  return out;
}

// An owner with only what the bodies read.
struct Owner {
  // The frame handed to the MF_Impl points into this buffer. Declared before mf, it is destroyed
  // after it.
  std::vector<uint16_t> pixels = std::vector<uint16_t>(64 * 64);
  std::unique_ptr<MF_Impl> mf;

  explicit Owner(std::vector<cv::Mat> planes) {
    ODL_RAWImage frame{};
    frame.data = pixels.data();
    frame.i32Width = frame.i32Height = 64;
    frame.step = 128;
    frame.depth = 10;
    mf = std::make_unique<MF_Impl>(std::vector<ODL_RAWImage>{frame}, 1, nullptr, cv::Mat());
    mf->fnum = static_cast<int>(planes.size());
    mf->tilesize = 32;
    mf->match_images = planes;
    // Starting from 9, a mark that reads 0 afterwards must have been written.
    for (const cv::Mat& p : planes) mf->grays.emplace_back(p.size(), CV_8UC1, cv::Scalar(9));
    mf->homo_matrix.assign(planes.size(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
    mf->noise_a = 1.2f;
    mf->noise_b = 6.5f;
    mf->noise_scale = 4;
    mf->dark_thresh = 0.05f;
  }
};

TEST(PatchMatch, IdenticalFrameWeighsOnePlusDistance) {
  const cv::Mat ref = Plane(400, 60);
  Owner o({ref, ref.clone()});
  PatchMatchBody match(*o.mf);
  match(cv::Range(0, 2));
  MatchWeightBody weigh(*o.mf);
  weigh(cv::Range(0, static_cast<int>(o.mf->motion_fields[0].total())));
  const cv::Mat& pos = o.mf->motion_fields[1];
  const float cx = (kCols - 1) * 0.5f, cy = (kRows - 1) * 0.5f;
  for (int i = 0; i < pos.rows; ++i)
    for (int j = 0; j < pos.cols; ++j) {
      ASSERT_EQ(pos.at<cv::Vec2i>(i, j), cv::Vec2i(8 * j, 8 * i));
      const float dn =
          ((8 * j - cx) * (8 * j - cx) + (8 * i - cy) * (8 * i - cy)) / (cx * cx + cy * cy);
      // The distance term is 0 at the plane's centre and 1 for patch (0, 0), whose weight is
      // therefore 2.
      ASSERT_NEAR(o.mf->match_weights[1].at<float>(i, j), 1 + dn, 1e-5);
    }
  EXPECT_EQ(cv::countNonZero(o.mf->grays[1]), 0);
}

TEST(PatchMatch, FindsShiftedContent) {
  const cv::Mat ref = Plane(400, 60);
  Owner o({ref, Shifted(ref, 3, -2)});
  PatchMatchBody match(*o.mf);
  match(cv::Range(0, 2));
  const cv::Mat& off = o.mf->motion_fields[1];
  // Two patches are skipped on each side, since content near the border can leave the frame or be
  // replaced by the reflection.
  for (int i = 2; i < off.rows - 2; ++i)
    for (int j = 2; j < off.cols - 2; ++j) ASSERT_EQ(off.at<cv::Vec2i>(i, j), cv::Vec2i(3, -2));
}

TEST(PatchMatch, DarkPatchesFallBackOnTheHomography) {
  struct Case {
    double level;
    bool fallback;
  };
  // Dark limit: 0.05 of 1023.
  for (const Case c : {Case{30, true}, Case{300, false}}) {
    const cv::Mat ref = Plane(c.level, 6);
    Owner o({ref, Shifted(ref, 3, 2)});
    o.mf->homo_matrix[1] = {1, 0, 3, 0, 1, 2, 0, 0, 1};
    PatchMatchBody match(*o.mf);
    // A matcher that found nothing: every patch keeps offset (0, 0).
    o.mf->motion_fields[1].setTo(cv::Scalar::all(0));
    MatchWeightBody weigh(*o.mf);
    weigh(cv::Range(0, static_cast<int>(o.mf->motion_fields[0].total())));
    const cv::Vec2i at = o.mf->motion_fields[1].at<cv::Vec2i>(10, 10);
    // Patch (10, 10) starts at (80, 80), which the homography moves to (83, 82). The plane at
    // level 30 lies below the limit of about 51 and takes that position; the one at 300 keeps its
    // zero offset.
    EXPECT_EQ(at, c.fallback ? cv::Vec2i(83, 82) : cv::Vec2i(80, 80)) << c.level;
    // Marks are packed one byte per patch in row order, so this reads entry 10 x 39 + 10 = 400.
    EXPECT_EQ(o.mf->grays[1].data[10 * o.mf->motion_fields[0].cols + 10], c.fallback ? 255 : 0);
  }
}

}  // namespace
}  // namespace dl
