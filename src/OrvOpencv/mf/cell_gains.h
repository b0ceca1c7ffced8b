// Gains per position of the 2 x 2 Bayer cell.
//
// White-balance gains come per colour (red, green, blue); the cell positions (0 top left,
// 1 top right, 2 bottom left, 3 bottom right) take the gain of their colour by pattern.
#pragma once

#include <opencv2/core.hpp>

#include <array>

#include "common/bayer.h"
#include "common/raw_image.h"

namespace dl {

constexpr bool IsBayerPattern(int pattern) { return pattern >= 0 && pattern <= 3; }

// Index into (red, green, blue) of the colour at cell position q.
constexpr int RgbIndexAt(int pattern, int q) { return RgbIndex(kCellColours[pattern][q]); }

// The gain of each position's colour; 1.0 everywhere for a pattern outside 0..3.
std::array<float, 4> PositionGains(const float rgb[3], int pattern);

// Writes the gain of each position's colour, bit for bit; nothing for a pattern outside 0..3.
void wb_gains_by_bayer(const float gains[3], float out[4], int pattern);

// Divides the white balance out and rescales: s' = clamp((8192 + K s) >> 14, 0, white) with
// K = 16384 scale / gain in Q14 and white = 2^depth - 1. Samples are read as signed 16-bit.
int apply_inverse_wb_gain(cv::Mat& frame, const float gains[3], int pattern, int unused_a,
                          int unused_b, int depth, float scale);

// Moves `target` toward `reference` by (100 - intensity) percent, and by 1 / gain of that for
// the colours whose reference white-balance gain is not 1. The last cell row is left as it is.
void blend_denoise_intensity(const ODL_RAWImage& reference, ODL_RAWImage& target, int intensity);

// Smooths the Q10 half-size map in place (3 x 3 box) and multiplies every cell of the frame
// by it, limited to 2^depth - 1. An empty map does nothing.
void apply_gain_map_down2(cv::Mat& frame, cv::Mat& gain_map, int depth);

// Turns a matrix of 8-byte cells (first word: the cell's top two samples, second: its bottom
// two) into a 16-bit Bayer frame of twice the rows. `out` may be a header over the packed
// buffer: rows are unpacked from the bottom up.
void unpack_cells(const cv::Mat& packed, cv::Mat& out);

}  // namespace dl
