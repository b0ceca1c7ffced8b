// Small synthetic Bayer fixtures for the raw-step tests.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

#include "common/bayer.h"
#include "common/raw_image.h"

namespace dl::testing {

// 0 red, 1 green, 2 blue at sample (row, col) of the pattern.
inline int RgbAt(int pattern, int row, int col) {
  return RgbIndex(ColourAt(static_cast<BayerPattern>(pattern), col, row));
}

// A 16-bit Bayer frame whose sample at (row, col) is value(row, col, colour 0..2).
template <typename Value>
cv::Mat MakeBayer(int rows, int cols, int pattern, Value value, int type = CV_16UC1) {
  cv::Mat frame(rows, cols, type);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      frame.at<uint16_t>(r, c) = static_cast<uint16_t>(value(r, c, RgbAt(pattern, r, c)));
  return frame;
}

// Mosaics a three-channel (red, green, blue) 16-bit image.
inline cv::Mat Mosaic(const cv::Mat& rgb, int pattern) {
  return MakeBayer(rgb.rows, rgb.cols, pattern,
                   [&](int r, int c, int colour) { return rgb.at<cv::Vec3w>(r, c)[colour]; });
}

// Uniform noise in [low, high] with a fixed seed.
inline cv::Mat NoiseFrame(int rows, int cols, int low, int high, int type = CV_16UC1,
                          uint64_t seed = 7) {
  cv::Mat frame(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(frame, cv::RNG::UNIFORM, low, high + 1);
  return frame;
}

// The engine's record of a 16-bit frame, over the matrix's samples; the other fields are 0.
inline ODL_RAWImage RecordOf(cv::Mat& frame, int depth, int pattern) {
  ODL_RAWImage r{};
  r.data = frame.ptr<uint16_t>();
  r.i32Width = frame.cols;
  r.i32Height = frame.rows;
  r.step = static_cast<int32_t>(frame.step);
  r.depth = depth;
  r.bayer = pattern;
  return r;
}

inline bool Identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::countNonZero(cv::Mat(a != b).reshape(1)) == 0;
}

}  // namespace dl::testing
