// Textured test planes and their exactly shifted copies.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace dl::testing {

// Blurred noise, 8-bit, with detail at several scales.
inline cv::Mat Texture8(int rows, int cols, uint64_t seed = 7) {
  cv::RNG rng(seed);
  cv::Mat noise(rows, cols, CV_32F), fine, coarse;
  rng.fill(noise, cv::RNG::NORMAL, 0, 1);
  cv::GaussianBlur(noise, fine, cv::Size(0, 0), 1.5);
  cv::GaussianBlur(noise, coarse, cv::Size(0, 0), 6);
  cv::Mat sum = fine * 90 + coarse * 400 + 128, out;
  sum.convertTo(out, CV_8U);
  return out;
}

// What the camera sees after the content moved by (dx, dy): out(p) = in(p - d).
inline cv::Mat Shifted(const cv::Mat& in, double dx, double dy) {
  cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy), out;
  cv::warpAffine(in, out, m, in.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
  return out;
}

}  // namespace dl::testing
