#include "OrvOpencv/orvcv/imgproc/morphology.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace dl {
namespace {

cv::Mat Random(int rows, int cols, int type, uint64_t seed) {
  cv::Mat m(rows, cols, type);
  const double lo = CV_MAT_DEPTH(type) == CV_8U ? 0 : -1000,
               hi = CV_MAT_DEPTH(type) == CV_8U ? 256 : 1000;
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

// OpenCV's erosion and dilation with its default border value leave outside samples out of
// the window, which is the clipped window of the filter.
cv::Mat Reference(const cv::Mat& src, cv::Size radius, int op) {
  cv::Mat dst;
  if (radius.width * radius.height == 0) return src.clone();
  if (src.depth() == CV_8S || src.depth() == CV_32S) {  // not among OpenCV's morphology types
    cv::Mat wide;
    src.convertTo(wide, src.depth() == CV_8S ? CV_16S : CV_64F);
    Reference(wide, radius, op).convertTo(dst, src.type());
    return dst;
  }
  const cv::Mat kernel = cv::getStructuringElement(
      cv::MORPH_RECT,
      cv::Size(2 * std::max(radius.width, 0) + 1, 2 * std::max(radius.height, 0) + 1));
  if (op & 1)
    cv::erode(src, dst, kernel);
  else
    cv::dilate(src, dst, kernel);
  return dst;
}

void ExpectSame(const cv::Mat& a, const cv::Mat& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  ASSERT_EQ(a.type(), b.type()) << what;
  if (a.empty()) return;
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << what;
}

TEST(MinMaxFilter, EqualsErodeAndDilate) {
  struct Case {
    int rows, cols, type;
    cv::Size radius;
  };
  const Case cases[] = {
      {37, 53, CV_8UC1, {2, 2}},    {64, 61, CV_8SC1, {1, 3}},    {40, 45, CV_16UC1, {2, 2}},
      {33, 31, CV_16SC2, {4, 1}},   {29, 50, CV_32SC1, {3, 3}},   {30, 30, CV_32FC4, {2, 5}},
      {21, 19, CV_64FC1, {6, 2}},   {25, 27, CV_8UC3, {2, 2}},    {3, 3, CV_16UC1, {2, 2}},
      {1, 40, CV_16UC1, {2, 2}},    {40, 1, CV_16UC1, {2, 2}},    {50, 50, CV_16UC1, {-1, 3}},
      {50, 50, CV_16UC1, {3, -2}},  {50, 50, CV_16UC1, {0, 2}},   {50, 50, CV_16UC1, {2, 0}},
      {20, 23, CV_8UC(16), {2, 1}}, {500, 400, CV_16UC1, {2, 2}}, {300, 500, CV_8UC1, {40, 25}},
  };
  for (const Case& c : cases)
    for (int op : {0, 1, 2, 3}) {
      const cv::Mat src = Random(c.rows, c.cols, c.type, c.rows * 7 + c.cols);
      const std::string what = cv::format("%dx%d type %d radius %d,%d op %d", c.rows, c.cols,
                                          c.type, c.radius.width, c.radius.height, op);
      cv::Mat out;
      minmaxFilter(src, out, c.radius, op);
      ExpectSame(out, Reference(src, c.radius, op), what);
      cv::Mat in_place = src.clone();
      minmaxFilter(in_place, in_place, c.radius, op);
      ExpectSame(in_place, out, what + " in place");
    }
}

TEST(MinMaxFilter, SignedOrderAndChannelsApart) {
  cv::Mat s = (cv::Mat_<int8_t>(2, 2) << -1, 0, -128, 127);
  cv::Mat mx, mn;
  minmaxFilter(s, mx, {1, 1}, kMinMaxMax);
  minmaxFilter(s, mn, {1, 1}, kMinMaxMin);
  EXPECT_EQ(mx.at<int8_t>(0, 0), 127);
  EXPECT_EQ(mn.at<int8_t>(1, 1), -128);
  cv::Mat rgb(5, 5, CV_8UC3, cv::Scalar(1, 2, 3));
  rgb.at<cv::Vec3b>(2, 2) = {200, 0, 100};
  minmaxFilter(rgb, mx, {2, 2}, kMinMaxMax);
  EXPECT_EQ(mx.at<cv::Vec3b>(0, 0), cv::Vec3b(200, 2, 100));
}

TEST(MinMaxFilter, DestinationBufferAndViews) {
  const cv::Mat src = Random(30, 40, CV_16UC1, 5);
  // Same size and element size, other type: the buffer stays, the type follows the source.
  cv::Mat dst(30, 40, CV_16SC1);
  const uchar* buffer = dst.data;
  minmaxFilter(src, dst, {2, 2}, kMinMaxMax);
  EXPECT_EQ(dst.data, buffer);
  ExpectSame(dst, Reference(src, {2, 2}, kMinMaxMax), "kept buffer");
  // A view into a larger image as destination, the parent untouched outside it.
  cv::Mat parent(50, 60, CV_16UC1, cv::Scalar(7));
  cv::Mat view = parent(cv::Rect(5, 6, 40, 30));
  minmaxFilter(src, view, {2, 2}, kMinMaxMin);
  ExpectSame(view, Reference(src, {2, 2}, kMinMaxMin), "view");
  EXPECT_EQ(parent.at<uint16_t>(0, 0), 7);
  // Another size reallocates; an empty source gives an empty destination.
  cv::Mat small(3, 3, CV_16UC1);
  minmaxFilter(src, small, {2, 2}, kMinMaxMax);
  EXPECT_EQ(small.size(), src.size());
  cv::Mat empty_out;
  minmaxFilter(cv::Mat(0, 5, CV_16UC1), empty_out, {2, 2}, kMinMaxMax);
  EXPECT_TRUE(empty_out.empty());
}

TEST(MinMaxFilterDeathTest, RefusesHalfFloat) {
  cv::Mat dst;
  EXPECT_DEATH(minmaxFilter(cv::Mat(4, 4, CV_16FC1, cv::Scalar(0)), dst, {2, 2}, 0),
               "unknown src depth");
}

}  // namespace
}  // namespace dl
