/*
 * Multiplies a 2 x 2 mosaic in place by coarse gain grids, one for each site of the cell. Each
 * grid row is first interpolated to half the image width and stored in fixed point, with 4096 as
 * 1.0. Parallel workers then blend two such rows for each pair of image rows, so the first pass
 * must be complete before they start.
 */
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "common/qj_runtime.h"
#include "kombra/kombra_loop.h"
#include "kombra/kombra_stages.h"

namespace kombra {

bool lens_table_given(const PixdOffscreen& lsc) { return lsc.i32Width >= 3 && lsc.i32Height >= 3; }

void kombra_lens_shading(cv::Mat& image, const PixdOffscreen& lsc) {
  const int lscrow = lsc.i32Height, lsccol = lsc.i32Width;
  const int hrows = image.rows / 2, hcols = image.cols / 2;
  QJ_Assert(2 < lscrow && lscrow <= hrows);
  QJ_Assert(2 < lsccol && lsccol <= hcols);
  QJ_Assert((image.rows | image.cols) % 2 == 0);
  // Planes 3, 2, 1, 0 serve the blue, even-row green, odd-row green and red sites.
  std::array<cv::Mat, 4> horiz;
  for (int k = 0; k < 4; ++k) {
    const uint8_t* plane = lsc.ppu8Plane[3 - k];
    const int pitch = lsc.pi32Pitch[3 - k];
    horiz[k].create(lscrow, hcols, CV_16S);
    for (int r = 0; r < lscrow; ++r) {
      const float* t = reinterpret_cast<const float*>(plane + static_cast<size_t>(r) * pitch);
      int16_t* h = horiz[k].ptr<int16_t>(r);
      for (int j = 0; j < hcols; ++j) {
        const float p =
            static_cast<float>(j) * static_cast<float>(lsccol - 1) / static_cast<float>(hcols - 1);
        // In the last column p reaches lsccol - 1; holding i at lsccol - 2 makes f 1 there and
        // keeps t[i + 1] inside the row. With lsccol 5 and hcols 9, j = 3 gives p = 1.5, i = 1 and
        // f = 0.5.
        const int i = std::min(lsccol - 2, static_cast<int>(p));
        const float f = p - static_cast<float>(i);
        const float v = 4096 * (t[i] + f * (t[i + 1] - t[i]));
        // Gains of 8 and more are held just under 8, the largest that int16_t can carry at this
        // scale.
        h[j] = static_cast<int16_t>(std::min(32767, static_cast<int>(v)));
      }
    }
  }
  parallel_loop(0, hrows, -1, [&](std::atomic<int>& counter, int end) {
    claim_each(counter, end, [&](int y) {
      const float p =
          static_cast<float>(y) * static_cast<float>(lscrow - 1) / static_cast<float>(hrows - 1);
      const int r0 = static_cast<int>(p);
      const int wf = static_cast<int>(std::floor(4096 * (p - static_cast<float>(r0))));
      const int w0 = 4096 - wf, r1 = std::min(lscrow - 1, r0 + 1);
      int16_t* rows[2] = {image.ptr<int16_t>(2 * y), image.ptr<int16_t>(2 * y + 1)};
      for (int x = 0; x < hcols; ++x)
        for (int k = 0; k < 4; ++k) {
          const int gk =
              (w0 * horiz[k].at<int16_t>(r0, x) + wf * horiz[k].at<int16_t>(r1, x)) >> 12;
          int16_t& s = rows[k / 2][2 * x + k % 2];
          // A gain of 1.5 is 6144, so a sample of 1000 becomes 6144000 >> 12 = 1500.
          s = cv::saturate_cast<int16_t>((gk * s) >> 12);
        }
      return true;
    });
  });
}

void kombra_ai_denoise(kombra_ai_state*) {}

}  // namespace kombra
