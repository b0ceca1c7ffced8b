// Small table builders shared by the fusion and tone stages: gamma encoding and its inverse,
// a 256-entry Gaussian weight table, a spline tone curve through integer control points, and
// two whole-image curves built on it.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace dl {

// sRGB-shaped encoding with a free exponent g: fills 2^bits entries, codes 0 .. 2^bits - 1.
// With g = 1 the linear branch's slope is negative, so its few entries are negative codes.
void make_gamma_lut(int16_t* table, int bits, float g);
// The inverse shape; the pipeline passes 1 / gamma here where it passed gamma above.
void make_degamma_lut(int16_t* table, int bits, float g);

// Gaussian weights of 8-bit codes around `centre` (0 .. 256), sigma scaled by sqrt 2.
// mode 0: rises to 1.0 at the centre and stays; mode 1: a bump; other: 1.0 up to the centre,
// falling above it.
void gauss_weight_lut(float table[256], int centre, int mode, float sigma);

// A curve over codes 0 .. max_index through control points; a natural cubic spline when there
// are three or more (it may overshoot between points; entries are limited to 0 .. max_index).
struct ToneCurve {
  struct Point {
    int32_t x;
    int32_t y;
  };
  int32_t tolerance = 3;
  std::vector<Point> points;
  int32_t max_index = 0;

  void init(int n);
  // A point within `tolerance` of an existing x changes nothing: the existing point wins.
  void add_point(int x, int y);
  // Fills out[0 .. max_index]; returns 0.
  int build_table(uint16_t* out) const;
};

// Leaves the curve identity up to the middle and lowers it at three quarters by up to a third
// (strength 1 .. 100; larger behaves as 100; below 1 does nothing). Samples lie in 0 .. 2^bits.
void apply_highlight_curve(cv::Mat& image, int strength, int bits);
// An S-curve in a gamma-2.3 domain: darker at one quarter, brighter at three quarters.
void apply_contrast_curve(cv::Mat& image, int contrast, int bits);

}  // namespace dl
