// Temporal smoothing of a portrait mask: each new mask is pulled towards the previous one,
// cleaned of single-pixel noise by a 3 x 3 median, softened by a 5 x 5 binomial filter and cut
// below 64; the result is the previous mask of the next call.
#pragma once

#include <cstdint>

#include "segmentation/murvel_net.h"

inline constexpr int32_t kMurvelSmoothOdd = 3;
inline constexpr int32_t kMurvelSmoothNoMemory = 4;
inline constexpr int32_t kMurvelSmoothOff = 5;

// Smooths the first plane of `mask` (output width x output height bytes) in place.
int32_t MurvelNet_SmoothMask(MurvelNet* net, uint8_t* mask);

// Borders are copied; -1 for a missing plane, -2 below 2 x 2.
int32_t MurvelImg_Median3x3(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
int32_t MurvelImg_Binomial5x5(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width,
                              int32_t height);
