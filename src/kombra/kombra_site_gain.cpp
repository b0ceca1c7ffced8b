/*
 * Applies a gain per colour site to whole mosaics through lookup tables. The tables cover every
 * int16_t value and are finished before the parallel part, where workers only read them and each
 * claim rewrites one view. Views must not share samples, or these would be converted twice.
 */
#include "kombra/kombra_site_gain.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "common/qj_runtime.h"
#include "kombra/kombra_context.h"
#include "kombra/kombra_loop.h"

namespace kombra {

void kombra_site_gain(std::vector<cv::Mat>& views, int black, const float g[3], int outmin,
                      int outmax, GainMode mode) {
  // With both limits inside int16_t, the casts below cannot change a clamped value.
  QJ_Assert(outmin < outmax && SHRT_MIN <= outmin && outmax <= SHRT_MAX);
  const bool one_row =
      std::fabs(g[0] - g[1]) <= FLT_EPSILON && std::fabs(g[0] - g[2]) <= FLT_EPSILON;
  cv::Mat table(one_row ? 1 : 3, 65536, CV_16S);
  for (int c = 0; c < table.rows; ++c) {
    int16_t* row = table.ptr<int16_t>(c);
    if (mode == GainMode::kForward) {
      fill_forward_row(row, g[c], black, outmin, outmax);
    } else {
      // With gain 2 and black 64, a value of 1000 goes back to 64 + 500 = 564, and the forward
      // table turns 564 into 2 * 500 = 1000 again.
      const double s = 1.0 / g[c];
      for (int v = -32768; v < 32768; ++v)
        row[v + 32768] =
            static_cast<int16_t>(std::clamp(black + std::lrint(s * v), long{outmin}, long{outmax}));
    }
  }
  // The pointers are moved to the entry for 0, so that a negative sample is a valid index too.
  const int16_t* tb = table.ptr<int16_t>(0) + 32768;
  const int16_t* tg = table.ptr<int16_t>(one_row ? 0 : 1) + 32768;
  const int16_t* tr = table.ptr<int16_t>(one_row ? 0 : 2) + 32768;
  parallel_loop(0, static_cast<int>(views.size()), -1, [&](std::atomic<int>& counter, int end) {
    claim_each(counter, end, [&](int i) {
      cv::Mat& v = views[i];
      const int hrows = v.rows / 2, hcols = v.cols / 2;
      QJ_Assert(hrows >= 2 && hcols >= 2);
      QJ_Assert(hrows * 2 == v.rows);
      QJ_Assert(hcols * 2 == v.cols);
      for (int y = 0; y < hrows; ++y) {
        int16_t* a = v.ptr<int16_t>(2 * y);
        int16_t* b = v.ptr<int16_t>(2 * y + 1);
        for (int x = 0; x < hcols; ++x) {
          a[2 * x] = tb[a[2 * x]];
          a[2 * x + 1] = tg[a[2 * x + 1]];
          b[2 * x] = tg[b[2 * x]];
          b[2 * x + 1] = tr[b[2 * x + 1]];
        }
      }
      return true;
    });
  });
}

}  // namespace kombra
