/*
 * Sharpens a 16-bit plane against its own box blur, and shifts the colours of a Bayer frame where
 * a mask is set. The sharpening runs two parallel passes, and the blur must be complete before the
 * second starts, because that pass overwrites the samples the blur reads. The colour change first
 * turns the mask into one weight per Bayer cell, then mixes each cell's samples with their matrix
 * products and takes the mix through the inverse matrix.
 */
#include "OrvOpencv/mf/finishing.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "OrvOpencv/mf/cell_gains.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {
namespace {

// Smaller radii are raised to this, so the box is never narrower than 21 samples.
constexpr int kMinRadius = 10;
constexpr int32_t kFaceMax = 16383;

// Inverse by cofactors; false when |det| < 1e-10.
bool Invert3x3(const float m[9], std::array<float, 9>& inv) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
               i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  if (std::fabs(det) < 1e-10) return false;
  // The cofactors are listed already transposed, so dividing by the determinant gives the inverse
  // in row-major order.
  const double cof[9] = {e * i - f * h, c * h - b * i, b * f - c * e, f * g - d * i, a * i - c * g,
                         c * d - a * f, d * h - e * g, b * g - a * h, a * e - b * d};
  for (int k = 0; k < 9; ++k) inv[k] = static_cast<float>(cof[k] / det);
  return true;
}

uint16_t ClampFace(float v) {
  // The fraction is dropped before limiting: 20000.7 becomes 16383 and -3.2 becomes 0.
  return static_cast<uint16_t>(std::clamp<int32_t>(static_cast<int32_t>(v), 0, kFaceMax));
}

}  // namespace

void unsharp_mask(cv::Mat& image, int radius, int bits, int level_scaling, float dark_gain,
                  float bright_gain, float amount) {
  amount = std::clamp(amount, 0.0f, 1.0f);
  dark_gain = std::clamp(dark_gain, 0.0f, 1.0f);
  bright_gain = std::clamp(bright_gain, 0.0f, 1.0f);
  const int32_t white = (1 << bits) - 1;
  const int k = 2 * std::max(radius, kMinRadius) + 1;
  // The blur in bands of rows, each at least a box high: a band's box reaches into its
  // neighbours' rows, as the whole image's does, so the sums repeated at the bands' edges cost
  // at most the band's own.
  cv::Mat blur(image.size(), image.type());
  // For 90 rows and k = 21 this gives 4 bands starting at rows 0, 22, 45 and 67; an image lower
  // than k is one band.
  const int bands = std::max(1, image.rows / k);
  ParallelTasks(bands, bands, [&](const cv::Range& range) {
    for (int band = range.start; band < range.end; ++band) {
      const cv::Range rows(image.rows * band / bands, image.rows * (band + 1) / bands);
      cv::Mat out = blur.rowRange(rows);
      // The border mode must not include BORDER_ISOLATED: each band would then be reflected at its
      // own edges, and seams would appear between bands.
      cv::boxFilter(image.rowRange(rows), out, -1, cv::Size(k, k), cv::Point(-1, -1), true,
                    cv::BORDER_REFLECT_101);
    }
  });
  ParallelRows(image.rows, image.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      int16_t* s = image.ptr<int16_t>(r);
      const int16_t* b = blur.ptr<int16_t>(r);
      for (int c = 0; c < image.cols; ++c) {
        const int32_t d = static_cast<int32_t>(amount * static_cast<float>(s[c] - b[c]));
        // Samples darker than the blur take dark_gain, brighter ones bright_gain. For s = 1100, b
        // = 1000, amount 0.5 and bright_gain 0.5, d is 50 and e is 25; level scaling at 12 bits
        // reduces e to (25 x 1100) >> 12 = 6, so shadows are sharpened less.
        int32_t e = static_cast<int32_t>(static_cast<float>(d) * (d < 1 ? dark_gain : bright_gain));
        if (level_scaling) e = (e * s[c]) >> bits;
        s[c] = static_cast<int16_t>(std::clamp<int32_t>(s[c] + static_cast<int16_t>(e), 0, white));
      }
    }
  });
}

void reduce_face_color(cv::Mat& frame, cv::Mat& mask, const float colour_matrix[9], int pattern,
                       float strength) {
  if (mask.rows == 0 || mask.cols == 0) return;
  // The caller's mask is itself scaled, smoothed and resized to half the frame, so it cannot be
  // passed again as the original mask.
  mask.convertTo(mask, -1, strength / 100.0);
  cv::boxFilter(mask, mask, -1, cv::Size(3, 3), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::resize(mask, mask, cv::Size(frame.cols / 2, frame.rows / 2), 0, 0, cv::INTER_LINEAR);

  std::array<float, 9> inv;
  // A matrix without a usable inverse leaves the frame untouched, although the mask has already
  // changed.
  if (!Invert3x3(colour_matrix, inv)) return;
  if (!IsBayerPattern(pattern)) unknown_raw_format(__func__, __FILE__, __LINE__, pattern);
  const CellSites sites = SitesOf(static_cast<BayerPattern>(pattern));
  const float* m = colour_matrix;
  ParallelRows(mask.rows, mask.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const uint8_t* wrow = mask.ptr<uint8_t>(y);
      uint16_t* rows[2] = {frame.ptr<uint16_t>(2 * y), frame.ptr<uint16_t>(2 * y + 1)};
      for (int x = 0; x < mask.cols; ++x) {
        const int32_t w = wrow[x];
        if (w == 0) continue;
        auto at = [&](int q) -> uint16_t& { return rows[q >> 1][2 * x + (q & 1)]; };
        // The samples are copied out before any write, since at() refers to the frame itself and
        // the greens are still needed after red and blue are stored.
        const int32_t r = at(sites.red), b = at(sites.blue), g1 = at(sites.green_red),
                      g2 = at(sites.green_blue);
        const int32_t gm = (g1 + g2) >> 1;
        const float fr = static_cast<float>(r), fg = static_cast<float>(gm),
                    fb = static_cast<float>(b);
        const int32_t q0 = static_cast<int32_t>(m[0] * fr + m[1] * fg + m[2] * fb);
        const int32_t q1 = static_cast<int32_t>(m[3] * fr + m[4] * fg + m[5] * fb);
        const int32_t q2 = static_cast<int32_t>(m[6] * fr + m[7] * fg + m[8] * fb);
        // w counts in 256ths how much of the sample is kept against its matrix product: w = 64, r
        // = 1000 and q0 = 1400 give (64000 + 268800) >> 8 = 1300.
        const float r2 = static_cast<float>((w * r + (256 - w) * q0) >> 8);
        const float b2 = static_cast<float>((w * b + (256 - w) * q2) >> 8);
        at(sites.red) = ClampFace(inv[0] * r2 + inv[1] * fg + inv[2] * b2);
        at(sites.blue) = ClampFace(inv[6] * r2 + inv[7] * fg + inv[8] * b2);
        const int32_t gj[2] = {g1, g2};
        const int green_sites[2] = {sites.green_red, sites.green_blue};
        // The greens are written separately but share q1, so their difference shrinks with w: 1000
        // and 1040 at w = 128 enter the inverse 20 apart.
        for (int j = 0; j < 2; ++j) {
          const float gj2 = static_cast<float>((w * gj[j] + (256 - w) * q1) >> 8);
          at(green_sites[j]) = ClampFace(inv[3] * r2 + inv[4] * gj2 + inv[5] * b2);
        }
      }
    }
  });
}

}  // namespace dl
