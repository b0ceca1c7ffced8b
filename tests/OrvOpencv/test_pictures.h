// A colour test picture with hard and soft edges, fine lines and smooth areas, rendered at four
// times the size and area-averaged, so its edges are what an optical system passes.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace dl::testing {

// Red, green, blue in channels 0..2, 16-bit with 14 significant bits.
inline cv::Mat EdgePicture(int rows, int cols) {
  const int k = 4;
  cv::Mat big(rows * k, cols * k, CV_32FC3);
  for (int y = 0; y < big.rows; ++y)
    for (int x = 0; x < big.cols; ++x) {
      const double u = static_cast<double>(x) / big.cols, v = static_cast<double>(y) / big.rows;
      // Smooth colour gradient background.
      cv::Vec3f c(static_cast<float>(0.2 + 0.5 * u), static_cast<float>(0.3 + 0.4 * v),
                  static_cast<float>(0.6 - 0.4 * u * v));
      // Rings of slowly rising frequency around the centre (fine detail in all directions).
      const double r = std::hypot(u - 0.35, v - 0.4);
      if (r < 0.25) {
        const float ring = static_cast<float>(0.5 + 0.45 * std::cos(400.0 * r * r));
        c = cv::Vec3f(ring, ring * 0.9f, ring * 0.8f);
      }
      // Saturated colour squares with hard edges, one rotated.
      if (u > 0.65 && u < 0.9 && v > 0.1 && v < 0.35) c = cv::Vec3f(0.9f, 0.1f, 0.1f);
      const double ru = 0.7 * (u - 0.75) + 0.7 * (v - 0.7),
                   rv = -0.7 * (u - 0.75) + 0.7 * (v - 0.7);
      if (std::abs(ru) < 0.1 && std::abs(rv) < 0.1) c = cv::Vec3f(0.1f, 0.2f, 0.9f);
      // Thin dark lines, vertical and diagonal.
      if (u > 0.1 && u < 0.6 && v > 0.75 && v < 0.95 && std::fmod(x, 24.0) < 5) c *= 0.1f;
      if (v > 0.72 && std::abs(u - 0.55 - (v - 0.72)) < 0.004) c = cv::Vec3f(0.95f, 0.95f, 0.2f);
      big.at<cv::Vec3f>(y, x) = c;
    }
  cv::Mat small;
  cv::resize(big, small, cv::Size(cols, rows), 0, 0, cv::INTER_AREA);
  cv::Mat out;
  small.convertTo(out, CV_16UC3, 16383.0);
  return out;
}

// PSNR of a three-channel 16-bit image against the truth over the interior (a border of
// `margin` pixels left out), for a 14-bit peak.
inline double Psnr14(const cv::Mat& image, const cv::Mat& truth, int margin) {
  const cv::Rect inner(margin, margin, truth.cols - 2 * margin, truth.rows - 2 * margin);
  cv::Mat a, b;
  image(inner).convertTo(a, CV_64FC3);
  truth(inner).convertTo(b, CV_64FC3);
  const cv::Mat d = a - b;
  const double mse = cv::sum(d.mul(d))[0] + cv::sum(d.mul(d))[1] + cv::sum(d.mul(d))[2];
  return 10.0 * std::log10(16383.0 * 16383.0 / (mse / (3.0 * inner.area())));
}

}  // namespace dl::testing
