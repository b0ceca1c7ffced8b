// Conversion between the caller's RAW scale and the working scale, one table per site class.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace kombra {

enum class GainMode { kForward, kInverse };

// Rewrites every 2 x 2 cell of each view in place: (even, even) as blue, (even, odd) and
// (odd, even) as green, (odd, odd) as red. Forward: lrint(g_c x (v - black)); inverse:
// black + lrint(v / g_c); both clamped to [outmin, outmax]. Parallel over the views.
void kombra_site_gain(std::vector<cv::Mat>& views, int black, const float g[3], int outmin,
                      int outmax, GainMode mode);

}  // namespace kombra
