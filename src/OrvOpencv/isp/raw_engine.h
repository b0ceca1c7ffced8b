// Bayer-domain green balance and the colour matrix of demosaiced images.
#pragma once

#include <opencv2/core.hpp>

namespace dl {

// Evens out the two kinds of green: where the four diagonal greens and the four same-kind
// greens at distance 2 disagree clearly more than they vary (by `thresh`), a green sample
// moves half-way to a direction-weighted estimate from the other kind. In place; thresh of
// 0.001 or less does nothing.
void green_equilibrate(cv::Mat& frame, int pattern, float thresh);

// In place on a 16-bit three-channel image (read as signed): out_k = (sum_j q[3k + j] p_j) >> 14
// with q = m x 16384 truncated, limited to 0 .. 2^bits - 1 (bits 1..15).
void apply_color_matrix(cv::Mat& image, const float m[9], int bits);

}  // namespace dl
