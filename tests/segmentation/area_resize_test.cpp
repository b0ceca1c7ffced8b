#include "segmentation/area_resize.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

cv::Mat Resize(const cv::Mat& src, int dw, int dh) {
  cv::Mat dst(dh, dw, src.type(), cv::Scalar::all(0));
  MurvelImg_ResizeArea(src.data, static_cast<int>(src.step), src.cols, src.rows, dst.data,
                       static_cast<int>(dst.step), dw, dh, src.channels(), 2);
  return dst;
}

cv::Mat Random(int rows, int cols, int channels, int seed) {
  cv::Mat m(rows, cols, CV_8UC(channels));
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// The rounding of conversions is all that differs from OpenCV's area resize.
TEST(AreaResize, WithinOneOfOpenCv) {
  struct Case {
    int sw, sh, dw, dh, channels;
  };
  for (const Case& k : {Case{64, 64, 32, 32, 3}, Case{90, 60, 30, 20, 1}, Case{100, 100, 51, 37, 3},
                        Case{33, 17, 66, 34, 4}, Case{30, 40, 60, 20, 3}, Case{7, 5, 7, 5, 2}}) {
    const cv::Mat src = Random(k.sh, k.sw, k.channels, k.sw + k.dw);
    cv::Mat expected;
    cv::resize(src, expected, cv::Size(k.dw, k.dh), 0, 0, cv::INTER_AREA);
    EXPECT_LE(cv::norm(Resize(src, k.dw, k.dh), expected, cv::NORM_INF), 1)
        << k.sw << "x" << k.sh << "->" << k.dw << "x" << k.dh;
  }
}

TEST(AreaResize, WorkedByHand) {
  // Halving rounds the 2 x 2 mean: 10, 11, 11, 11 gives 11.
  cv::Mat halve = (cv::Mat_<uint8_t>(2, 2) << 10, 11, 11, 11);
  EXPECT_EQ(Resize(halve, 1, 1).at<uint8_t>(0), 11);
  // A third truncates: eight 100s and one 108 give 100.
  cv::Mat third(3, 3, CV_8UC1, cv::Scalar(100));
  third.at<uint8_t>(1, 1) = 108;
  EXPECT_EQ(Resize(third, 1, 1).at<uint8_t>(0), 100);
  // Fractional cells: float sums fall just below a constant 254, never below 255.
  const cv::Mat below = Resize(cv::Mat(1000, 1000, CV_8UC3, cv::Scalar::all(254)), 512, 512);
  double lowest = 0, highest = 0;
  cv::minMaxLoc(below.reshape(1), &lowest, &highest);
  EXPECT_EQ(lowest, 253);
  EXPECT_EQ(highest, 254);
  const cv::Mat full = Resize(cv::Mat(1000, 1000, CV_8UC3, cv::Scalar::all(255)), 512, 512);
  EXPECT_EQ(cv::countNonZero(full.reshape(1) != 255), 0);
  // Doubling replicates pixels; the last column copies the last source column.
  const cv::Mat src = Random(16, 16, 3, 5);
  const cv::Mat twice = Resize(src, 32, 32);
  cv::Mat nearest;
  cv::resize(src, nearest, cv::Size(32, 32), 0, 0, cv::INTER_NEAREST);
  EXPECT_EQ(cv::norm(twice, nearest, cv::NORM_INF), 0);
  // Equal size copies.
  EXPECT_EQ(cv::norm(Resize(src, 16, 16), src, cv::NORM_INF), 0);
}

}  // namespace
