// Colour conversions that OpenCV lacks.
#pragma once

#include <opencv2/core.hpp>

namespace dl {

// dst(r, c) = the largest of the three bytes of src(r, c). src is 8-bit three-channel and
// must not be empty; dst becomes 8-bit single-channel of src's size.
void cvtColorBGR2Max(const cv::Mat& src, cv::Mat& dst);

}  // namespace dl
