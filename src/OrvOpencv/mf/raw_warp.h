// Warping Bayer frames by a homography without mixing colours.
//
// The motion is described at thumbnail resolution (a quarter of the frame's) by offset maps,
// then per 16 x 16 block of the frame by an even displacement, so that every source sample
// has the colour of the output sample it feeds. Blocks are blended on 2 x 2 cells with
// bilinear weights in 6-bit fixed point.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace dl {

// Side of a block of the raw warp, in frame pixels.
inline constexpr int kWarpBlock = 16;

// Fills the maps (CV_32FC1, sized by the caller) with the displacement of each thumbnail
// pixel; entries whose homography denominator is not positive keep their value.
void get_homo_offset(const std::vector<double>& homo, cv::Mat& offsetX, cv::Mat& offsetY);

// Absolute sampling maps for cv::remap, clamped to the map size.
void convert2Maps(const cv::Mat& offsetX, const cv::Mat& offsetY, cv::Mat& map_x, cv::Mat& map_y);

// Warps a 16-bit frame into `out` (same size) by thumbnail offset maps.
void warp_raw_frame(const cv::Mat& src, cv::Mat& out, const cv::Mat& offsetX,
                    const cv::Mat& offsetY);

// Warps by block displacements (CV_32SC1, (cols / 16) x (rows / 16), even values).
void warp_rawimage(const cv::Mat& src, cv::Mat& out, const cv::Mat& offsetX,
                   const cv::Mat& offsetY);

}  // namespace dl
