// Hot and dead sensor pixels: samples far from their eight same-colour neighbours.
#pragma once

#include <opencv2/core.hpp>

namespace dl {

// Marks (255) the samples whose deviation from the median of their 3 x 3 same-colour
// neighbourhood exceeds thr times the sum of the 5 x 5 absolute deviations around them, with
// thr = (strength / 100 x 20 + 1) / 24. Bit 0 of each flag enables bright and dark samples.
// The outer two rows and columns are never marked. `frame` is 16-bit, read as signed.
void detect_defect_pixels(const cv::Mat& frame, cv::Mat& mask, int detect_bright, int detect_dark,
                          float strength);

// Replaces every marked sample (outside the two-sample edge) by a gradient-weighted mean of
// unmarked same-colour pairs around it, in place.
void interpolate_defect_pixels(const cv::Mat& mask, cv::Mat& frame, int pattern);

}  // namespace dl
