// Finishing operations of the HDR stages: local contrast on luminance images and the colour
// reduction of faces on Bayer frames.
#pragma once

#include <opencv2/core.hpp>

namespace dl {

// In place on a signed 16-bit image: adds amount x (s - box blur), scaled by the darkening gain
// where that is below 1 and by the brightening gain elsewhere, optionally times s / 2^bits, and
// limits to 0 .. 2^bits - 1. The box is 2 max(radius, 10) + 1 wide.
void unsharp_mask(cv::Mat& image, int radius, int bits, int level_scaling, float dark_gain,
                  float bright_gain, float amount);

// Pulls the colours of face cells of a Bayer frame back towards the camera's native colours by
// the inverse of `colour_matrix`, weighted by the face mask (scaled by strength / 100, smoothed
// and resized to one value per cell; `mask` keeps that form). A singular matrix changes nothing.
void reduce_face_color(cv::Mat& frame, cv::Mat& mask, const float colour_matrix[9], int pattern,
                       float strength);

}  // namespace dl
