// Lens-shading gain maps and their correction of a frame.
//
// The camera's table is a coarse grid of gains per Bayer channel; the maps here are Q10
// (1024 = gain 1.0), one value per frame sample.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

#include "common/raw_image.h"

namespace dl {

inline constexpr int kLscMaxNodes = 1024;

// The shot's lens-shading table: four planes in channel order (red, green of the red row,
// green of the blue row, blue); node (row j, column i) is entry j * lsc_w + i.
struct LscTable {
  int64_t enable_lsc;
  int32_t lsc_w;
  int32_t lsc_h;
  float flscTable[4][kLscMaxNodes];
};
static_assert(sizeof(LscTable) == 16 + 4 * 4 * kLscMaxNodes);

// Fills `map` (16-bit, frame-sized, allocated by the caller) with the per-sample gain of the
// table, white balance folded in. With the table disabled every position gets its white-balance
// gain alone, rounded up by half a unit (a gain of 1.0 gives 1025).
void lsc_resize(const LscTable& table, cv::Mat& map, int pattern, const float wb_gains[3]);

// Folds the white balance into the table, then splits it: the channel with the smallest first
// node becomes the luminance shading (into `lum_map`, lsc_h x lsc_w, signed 16-bit Q10) and
// is set to `target`; the other channels keep their ratio to it, times `target`.
void split_color_lum_shading(LscTable& table, cv::Mat& lum_map, const float wb_gains[3],
                             float target);

// Enlarges a small 16-bit map (at most 1024 nodes) to the size of `full` set by the caller.
void lumshading_resize(const cv::Mat& small, cv::Mat& full);

// In place: s' = min(((max(s - black, 0) g) >> 10) K >> 10, white), K stretching the range
// above black to the white level times the ISP gain. The map is read as signed 16-bit.
void lens_shading_correct(ODL_RAWImage& frame, const cv::Mat& map);

}  // namespace dl
