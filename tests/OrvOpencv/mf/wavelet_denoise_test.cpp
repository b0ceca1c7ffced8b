#include "OrvOpencv/mf/wavelet_denoise.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../raw_fixtures.h"

namespace dl {
namespace {

constexpr int kDepth = 14;

// Standard deviation of frame - clean over a rectangle of the frame.
double NoiseIn(const cv::Mat& frame, const cv::Mat& clean, const cv::Rect& area) {
  cv::Mat a, b;
  frame(area).convertTo(a, CV_64F);
  clean(area).convertTo(b, CV_64F);
  cv::Scalar mean, stddev;
  cv::meanStdDev(a - b, mean, stddev);
  return stddev[0];
}

TEST(WaveletDenoise, LowersNoiseUnderTheMaskAndLeavesOtherBlocks) {
  // 4 x 3 blocks of 66 cells. The mask covers the two left block columns; a block looks one
  // mask column to its left, so the set columns end one short of the third block.
  const int rows = 2 * 66 * 3, cols = 2 * 66 * 4;
  cv::RNG rng(9);
  const cv::Mat clean = testing::MakeBayer(rows, cols, 0, [](int r, int c, int colour) {
    return 2000 + 500 * colour + 300 * std::sin(r / 40.0) * std::cos(c / 55.0);
  });
  cv::Mat noise(rows, cols, CV_64F);
  rng.fill(noise, cv::RNG::NORMAL, 0, 60);
  cv::Mat frame;
  cv::Mat(clean + 0).convertTo(frame, CV_64F);
  cv::Mat(frame + noise).convertTo(frame, CV_16UC1);
  const cv::Mat noisy = frame.clone();

  cv::Mat mask = cv::Mat::zeros(rows / 4, cols / 4, CV_8UC1);
  mask(cv::Rect(0, 0, 65, mask.rows)).setTo(200);
  ASSERT_EQ(wavelet_denoise(frame, mask, kDepth, 0, 1.0f), 0);

  const cv::Rect denoised(12, 12, 2 * 2 * 66 - 24, rows - 24);
  EXPECT_LT(NoiseIn(frame, clean, denoised), 0.7 * NoiseIn(noisy, clean, denoised));
  // Blocks 2 and 3 of each block row write from cell 66 * 2 + 3 on; the active ones end before.
  const cv::Rect untouched(2 * (2 * 66 + 3), 0, cols - 2 * (2 * 66 + 3), rows);
  EXPECT_TRUE(testing::Identical(frame(untouched), noisy(untouched)));
  const cv::Rect first_cells(0, 0, cols, 6);
  EXPECT_TRUE(testing::Identical(frame(first_cells), noisy(first_cells)));
}

TEST(WaveletDenoise, BlocksNeedMoreThanThreeMaskValues) {
  const cv::Mat noisy = testing::NoiseFrame(264, 264, 1000, 1400);
  for (const int set : {0, 3, 4}) {
    cv::Mat frame = noisy.clone();
    cv::Mat mask = cv::Mat::zeros(66, 66, CV_8UC1);
    for (int i = 0; i < set; ++i) mask.at<uint8_t>(10, 10 + i) = 33;
    mask.at<uint8_t>(20, 20) = 32;  // below the level that counts
    wavelet_denoise(frame, mask, kDepth, 0, 1.0f);
    EXPECT_EQ(testing::Identical(frame, noisy), set <= 3) << set << " values";
  }
}

TEST(WaveletDenoise, FlatPlaneStaysFlat) {
  std::vector<int16_t> plane(kWaveletPlane * kWaveletPlane, 1234);
  std::vector<int32_t> work(4 * kWaveletPlane * kWaveletPlane);
  wavelet_shrink(plane.data(), kWaveletPlane, work.data(), kWaveletPlane, kWaveletPlane,
                 kWaveletNoiseFactors, 128);
  for (int16_t v : plane) ASSERT_EQ(v, 1234);
}

TEST(WaveletDenoise, DetailsBelowTheThresholdVanish) {
  // A step of 20 codes is below every level's threshold at strength 1 (102, 35, 15, 7 at the
  // finest levels would keep it only past 7 at the coarsest), so it is softened but kept in mean.
  std::vector<int16_t> plane(kWaveletPlane * kWaveletPlane);
  for (int y = 0; y < kWaveletPlane; ++y)
    for (int x = 0; x < kWaveletPlane; ++x)
      plane[y * kWaveletPlane + x] = static_cast<int16_t>(1000 + ((x + y) % 2) * 40);
  std::vector<int32_t> work(4 * kWaveletPlane * kWaveletPlane);
  wavelet_shrink(plane.data(), kWaveletPlane, work.data(), kWaveletPlane, kWaveletPlane,
                 kWaveletNoiseFactors, 128);
  // The checkerboard is pure finest-level detail of 20 codes around 1020: it is removed.
  for (int y = 4; y < kWaveletPlane - 4; ++y)
    for (int x = 4; x < kWaveletPlane - 4; ++x)
      ASSERT_NEAR(plane[y * kWaveletPlane + x], 1020, 1) << y << "," << x;
}

}  // namespace
}  // namespace dl
