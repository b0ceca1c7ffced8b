// Rectangular minimum and maximum filters (grey-level erosion and dilation).
//
// The window of (2 rx + 1) x (2 ry + 1) samples is clipped to the image: samples outside it
// take no part, so no border value exists. Each direction uses running extremes inside blocks
// of the window's length (van Herk / Gil-Werman), so the cost per sample does not depend on the
// radius: three comparisons per sample and direction.
#pragma once

#include <opencv2/core.hpp>

namespace dl {

// Lowest bit of the operation flag: 1 minimum (erosion), 0 maximum (dilation).
inline constexpr int kMinMaxMin = 1;
inline constexpr int kMinMaxMax = 0;

// Filters src into dst (which may be src itself) with radii radius.width (columns) and
// radius.height (rows). When rx * ry is 0 the source is copied unchanged; a negative radius
// leaves its direction unfiltered. Every depth from CV_8U to CV_64F, 1 to 16 channels;
// channels never mix.
void minmaxFilter(const cv::Mat& src, cv::Mat& dst, cv::Size radius, int op);

}  // namespace dl
