// Masked wavelet shrinkage of Bayer frames: an undecimated four-level transform per Bayer plane,
// in blocks of 66 x 66 cells, only where a weight mask is set.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace dl {

// Side of the planes that wavelet_shrink works on: a block of 66 cells and 3 cells of margin.
inline constexpr int kWaveletPlane = 72;

// Per-level noise factors of the threshold (the first four are used).
inline constexpr float kWaveletNoiseFactors[8] = {0.8002f, 0.2735f, 0.1202f, 0.0585f,
                                                  0.0291f, 0.0152f, 0.0080f, 0.0044f};

// Denoises `frame` (16-bit, even sizes) in place where the quarter-size 8-bit `mask` has more
// than three values of 33 or more in a block's area. The threshold is 8 << (depth - 10) times
// `strength`. Blocks without mask and the first three rows and columns of cells are unchanged.
int wavelet_denoise(cv::Mat& frame, const cv::Mat& mask, int depth, int unused, float strength);

// One plane (kWaveletPlane square at most), in place: soft-thresholded details of an a trous
// transform with the kernel [1 2 1] / 4 plus the coarsest smooth level. `work` holds
// 4 x kWaveletPlane^2 values.
void wavelet_shrink(int16_t* plane, int stride, int32_t* work, int width, int height,
                    const float* noise_factors, int threshold);

}  // namespace dl
