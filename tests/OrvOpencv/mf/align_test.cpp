/*
 * Checks the homography helpers, the crop rectangle of a warped thumbnail and histogram matching
 * on small inputs with known answers.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "OrvOpencv/mf/align.h"

namespace dl {
namespace {

TEST(Align, HomographyRecords) {
  std::vector<double> h(9, 7);
  InitHomoMatrix(h);
  EXPECT_EQ(h, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  const double A[4] = {1.01, 0.02, -0.03, 0.99}, t[2] = {3, -4}, p[2] = {1e-4, -2e-4};
  // The record is row-major: A fills the upper left 2 x 2, t goes to entries 2 and 5, and p to
  // entries 6 and 7 with its sign reversed.
  CopyHomoMatrix(h, A, t, p);
  EXPECT_EQ(h, (std::vector<double>{1.01, 0.02, 3, -0.03, 0.99, -4, -1e-4, 2e-4, 1}));
}

TEST(Align, CropRectOfAThumbnail) {
  const cv::Mat src(480, 640, CV_8UC1, cv::Scalar(0));
  cv::Mat dst;
  OrvRect r{};
  EXPECT_EQ(get_warp_croprect(src, dst, {1, 0, -5, 0, 1, 0, 0, 0, 1}, &r), 1);
  EXPECT_EQ(dst.size(), src.size());
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.right, 640);
  EXPECT_EQ(r.bottom, 479);
}

TEST(Align, HistogramMatchingFollowsTheReference) {
  cv::Mat ref(120, 160, CV_8UC1);
  cv::RNG rng(2);
  rng.fill(ref, cv::RNG::UNIFORM, 20, 200);
  cv::Mat same = ref.clone();
  hist_match(same, ref);
  EXPECT_EQ(cv::norm(same, ref, cv::NORM_INF), 0);
  // A darker copy is brought back to within a level of the reference.
  cv::Mat dark;
  ref.convertTo(dark, CV_8U, 0.5);
  // Halving puts neighbouring reference levels on one value, which matching cannot separate again,
  // so single pixels may be off by 3 while the mean stays within 1.
  hist_match(dark, ref);
  EXPECT_NEAR(cv::mean(dark)[0], cv::mean(ref)[0], 1.0);
  EXPECT_LE(cv::norm(dark, ref, cv::NORM_INF), 3);
}

}  // namespace
}  // namespace dl
