// Small colour images of Bayer frames, for the exposure alignment and the linear fusion.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace dl {

// Two 8-bit BGR thumbnails of a 16-bit frame, each pixel from a 4 x 4 block: the white-balanced
// colour means at 10 bits, through the tone table. Thumbnail 1 is scaled by `scale_gain` first
// (saturating at 1023), thumbnail 2 is not. Both must be allocated by the caller as CV_8UC3 of
// at most a quarter of the frame each way. The colour-matrix switch must be off.
void spit_raw_bgr_down4(const cv::Mat& frame, cv::Mat& thumb_scaled, cv::Mat& thumb_native,
                        const float wb_gains[3], int pattern, int black, int depth,
                        int colour_matrix_switch, const float* colour_matrix, float scale_gain);

// Half-size CV_32SC3 (red, green, blue) of a 32-bit Bayer frame: the red and blue samples of
// each cell and the mean of its greens. Patterns outside 1..3 are read as RGGB.
void raw32_to_rgb_down2(const cv::Mat& raw, cv::Mat& rgb, int pattern);

// Halves a CV_32SC3 image by 2 x 2 means.
void rgb32_down2(const cv::Mat& src, cv::Mat& dst);

// From a CV_32SC3 image of `bits` bits: the 16-bit luminance (Y scaled to 16 bits), image 0 its
// tone-mapped 12-bit form, and image k (k >= 1) the luminance weighted by the Q10 `weight` and
// scaled by scales[k] (Q10). One image per scale; the first scale is not used.
void hdr_frames_downsample(const cv::Mat& rgb, std::vector<cv::Mat>& images,
                           const std::vector<int32_t>& scales, cv::Mat& luma, const cv::Mat& weight,
                           const uint16_t* tone_table, int bits);

}  // namespace dl
