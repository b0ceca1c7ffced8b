// Moving samples between bit depths.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace dl {

// Rescales 16-bit samples from in_depth to out_depth significant bits (both 10..16):
// s' = min((2^(out - in + 10) s) >> 10, 2^out - 1). Equal depths write nothing. Source and
// destination share the row stride and may be one buffer.
void CovertRawToCertainBit(const uint16_t* src, uint16_t* dst, int width, int height,
                           int stride_bytes, int in_depth, int out_depth);

// Narrows a CV_32S image (1 or 3 channels) times a 16-bit per-pixel scale map to 16-bit
// samples of out_depth bits, with shift = b - out_depth + a; the one-channel form rounds.
// dst must have src's size and channels.
void apply_scale_map(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, int a, int b,
                     int out_depth);

}  // namespace dl
