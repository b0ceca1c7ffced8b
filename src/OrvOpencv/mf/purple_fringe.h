// Purple-fringe reduction: a small black-level error lifts red and blue in very dark, high-gain
// shots and tints dark areas and lens corners. These steps subtract per-colour offsets, weighted
// by a fixed lens-position profile that grows from the centre to the corners.
#pragma once

#include <opencv2/core.hpp>

#include "common/raw_image.h"

namespace dl {

// Picks the offsets for the merged frame from its total gain, lux index and the camera mode,
// and subtracts them when any is non-zero. Returns 0.
int reduce_purple_params(ODL_RAWImage& merged, int camera_mode);

// Subtracts (512 + offset x m) >> 10 from each colour, m the profile's Q10 weight of the cell,
// floored at 0. Returns 0.
int reduce_purple(cv::Mat& frame, int unused, int pattern, int g_ob, int r_ob, int b_ob);

// The same with `ob` (twice as much from red) in the cells whose enlarged 8-bit mask value is 17
// or more. Returns 0.
int reduce_purple_mask(cv::Mat& frame, const cv::Mat& mask, int unused, int pattern, int ob);

}  // namespace dl
