#include <gtest/gtest.h>

#include "../../thread_count.h"
#include "OrvOpencv/odl/fusion/HDRFusion.h"

namespace dl {
namespace {

// Odd sides, so that the enlargements of the coarser levels drop a last row and column; level 2
// (the edge mask's) still splits into stripes, and level 7, where both pulls act, has more than
// 100 pixels.
constexpr int kRows = 1279, kCols = 1793;
constexpr int kGrayBits = 14, kWeightBits = 12;

cv::Mat Gray(uint64_t seed) {
  return testing::NoiseFrame(kRows, kCols, 0, (1 << kGrayBits) - 1, CV_16SC1, seed);
}

TEST(FusionThreads, ResultsDoNotDependOnTheThreadCount) {
  const testing::ThreadCase cases[] = {
      {"edge mask",
       [] {
         cv::Mat out;
         calc_edge_mask(Gray(1), Gray(2), out, kGrayBits, kWeightBits);
         return out;
       }},
      {"pyramid blending with both masks",
       [] {
         std::vector<cv::Mat> images, weights;
         for (uint64_t k = 0; k < 4; ++k) {
           images.push_back(Gray(10 + k));
           weights.push_back(testing::NoiseFrame(kRows, kCols, 0, 1023, CV_16SC1, 20 + k));
         }
         const cv::Mat protect = testing::NoiseFrame(kRows / 4, kCols / 4, 0, 255, CV_8UC1, 30);
         const cv::Mat reference = testing::NoiseFrame(kRows / 4, kCols / 4, 0, 255, CV_8UC1, 31);
         cv::Mat dst;
         Laplacianblending(images, weights, dst, protect, reference, kGrayBits, kWeightBits, 1, 0,
                           160, 0.02f);
         return dst;
       }},
  };
  for (const testing::ThreadCase& step : cases)
    EXPECT_TRUE(testing::SameOnOneAndEightThreads(step)) << step.name;
}

}  // namespace
}  // namespace dl
