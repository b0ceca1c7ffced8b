// Edge-preserving smoothing filters beside OpenCV's own.
#pragma once

#include <opencv2/core.hpp>

namespace dl {

// Subsampled guided filter: the local linear model q = a I + b is fitted on images shrunk by
// s (box of side 2 (r / s) + 1 there, eps added to the guide's local variance), and only a and
// b are enlarged back. q takes p's size and the depth code `depth` (saturating). s >= 1;
// s = 1 is the ordinary guided filter of radius r. A side shorter than s shrinks to one pixel.
void fastGuidedFilter(const cv::Mat& I, const cv::Mat& p, cv::Mat& q, int r, int depth, int s,
                      double eps);

}  // namespace dl
