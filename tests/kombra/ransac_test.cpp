// The RANSAC homography against known projective maps.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "kombra/kombra_ransac.h"

namespace kombra {
namespace {

constexpr kombra_ransac_param kParam{30, 2.5f, 0.995f};

const cv::Matx33d kTruth(1.02, 0.03, 4.5, -0.02, 0.99, -3.25, 2e-5, -1e-5, 1);

cv::Point2f Map(const cv::Matx33d& h, cv::Point2f p) {
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1);
  return {static_cast<float>(q[0] / q[2]), static_cast<float>(q[1] / q[2])};
}

struct Pairs {
  cv::Mat src, dst;
};

// n pairs over a 640 x 480 feature image; the first `outliers` go to random places.
Pairs MakePairs(int n, int outliers, uint64_t seed) {
  cv::RNG rng(seed);
  Pairs p{cv::Mat(1, n, CV_32FC2), cv::Mat(1, n, CV_32FC2)};
  for (int i = 0; i < n; ++i) {
    const cv::Point2f s(rng.uniform(0.f, 640.f), rng.uniform(0.f, 480.f));
    p.src.at<cv::Point2f>(i) = s;
    p.dst.at<cv::Point2f>(i) =
        i < outliers ? cv::Point2f(rng.uniform(0.f, 640.f), rng.uniform(0.f, 480.f))
                     : Map(kTruth, s) + cv::Point2f(rng.gaussian(0.2), rng.gaussian(0.2));
  }
  return p;
}

double WorstCornerError(const cv::Mat& model) {
  const cv::Matx33d h(model.ptr<double>());
  double worst = 0;
  for (cv::Point2f c :
       {cv::Point2f(0, 0), cv::Point2f(640, 0), cv::Point2f(0, 480), cv::Point2f(640, 480)})
    worst = std::max(worst, cv::norm(Map(h, c) - Map(kTruth, c)));
  return worst;
}

TEST(KombraRansac, ThirtyPercentOutliers) {
  for (uint64_t seed : {1, 2, 3}) {
    const Pairs p = MakePairs(200, 60, seed);
    cv::Mat model, mask;
    ASSERT_TRUE(kombra_ransac_homography(kParam, p.src, p.dst, model, mask));
    EXPECT_LT(WorstCornerError(model), 0.5) << "seed " << seed;
    EXPECT_EQ(cv::countNonZero(mask.colRange(0, 60)), 0);
    EXPECT_GE(cv::countNonZero(mask), 130);
    // Deterministic: a second call gives the same bits.
    cv::Mat again, again_mask;
    ASSERT_TRUE(kombra_ransac_homography(kParam, p.src, p.dst, again, again_mask));
    EXPECT_EQ(cv::norm(model, again, cv::NORM_INF), 0);
  }
}

TEST(KombraRansac, FourExactPairsAreFittedDirectly) {
  const Pairs p = MakePairs(4, 0, 9);
  cv::Mat exact = p.dst.clone();
  for (int i = 0; i < 4; ++i) exact.at<cv::Point2f>(i) = Map(kTruth, p.src.at<cv::Point2f>(i));
  cv::Mat model, mask;
  ASSERT_TRUE(kombra_ransac_homography(kParam, p.src, exact, model, mask));
  EXPECT_EQ(cv::countNonZero(mask), 4);
  // The pairs are single precision, and four points say nothing about the corners beyond
  // them: their rounding, carried out to the corners, is about a thousandth of a pixel (under
  // 1e-3 on x86-64, 1.3e-3 on arm64, whose OpenCV solves the eigenproblem in another order).
  EXPECT_LT(WorstCornerError(model), 5e-3);
}

TEST(KombraRansac, DegenerateInputsFindNoModel) {
  const Pairs p = MakePairs(50, 0, 4);
  cv::Mat model, mask;
  const cv::Mat same(1, 50, CV_32FC2, cv::Scalar(10, 20));
  EXPECT_FALSE(kombra_ransac_homography(kParam, p.src, same, model, mask));
  EXPECT_FALSE(
      kombra_ransac_homography(kParam, p.src.colRange(0, 3), p.dst.colRange(0, 3), model, mask));
}

}  // namespace
}  // namespace kombra
