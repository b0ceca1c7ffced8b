// Choosing the reference of a run of frames at one exposure by sharpness, and dropping the
// frames that are clearly blurrier or differently exposed than it.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "common/raw_image.h"

// The half-size 8-bit image of a frame: each 2 x 2 cell's sum above black, times the rounded
// ISP gain, shifted down to 8 bits. `down_ratio` is 2 or 4; the result is half size in both.
void RAWImage_G_downsample(const ODL_RAWImage& frame, cv::Mat& gray, int down_ratio);

// Reorders `frames` so that the reference is first and the kept frames come first; *count
// goes from the number of frames to the number kept (at least 1). *reference names the
// reference's position before it moved.
void select_frames(std::vector<ODL_RAWImage>& frames, int* count, int ref_candidates, int keep_min,
                   int* reference, const ODL_FACEINFO& faces, int select_mode, int camera_mode,
                   float sharpness_ratio);
