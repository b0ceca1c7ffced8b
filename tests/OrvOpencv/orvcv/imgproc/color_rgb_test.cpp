#include "OrvOpencv/orvcv/imgproc/color_rgb.h"

#include <gtest/gtest.h>

namespace dl {
namespace {

TEST(ColorRgb, MaxChannelOfEveryPixel) {
  cv::Mat src(400, 400, CV_8UC3);  // large enough to run in stripes
  cv::RNG(1).fill(src, cv::RNG::UNIFORM, 0, 256);
  src.at<cv::Vec3b>(0, 0) = {10, 250, 3};
  cv::Mat dst;
  cvtColorBGR2Max(src, dst);
  ASSERT_EQ(dst.type(), CV_8UC1);
  EXPECT_EQ(dst.at<uint8_t>(0, 0), 250);
  std::vector<cv::Mat> planes;
  cv::split(src, planes);
  cv::Mat expected = cv::max(cv::max(planes[0], planes[1]), planes[2]);
  EXPECT_EQ(cv::countNonZero(dst != expected), 0);
}

TEST(ColorRgbDeathTest, RefusesEmptyAndWideSources) {
  cv::Mat dst;
  EXPECT_DEATH(cvtColorBGR2Max(cv::Mat(), dst), "!src.empty\\(\\)");
  EXPECT_DEATH(cvtColorBGR2Max(cv::Mat(4, 4, CV_16UC3), dst),
               "src.type\\(\\) == \\(\\(0\\) \\| \\(\\(3 - 1\\) << 3\\)\\)");
}

}  // namespace
}  // namespace dl
