// Narrowing a run to its region of interest and putting the result back into the full frame.
//
// The frames and the output are worked on packed (two bytes a sample, no row padding) at the
// start of their own buffers; a padded pitch is honoured on the way in and on the way out.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "OrvOpencv/odl/nyxel_hdr.h"

// Packs every frame's ROI rows to the start of its buffer, narrows the faces and the
// lens-shading grid to the ROI and clears the output into a packed ROI-sized view `out`.
// Returns 2 when the frames or the output do not fit the ROI.
int get_rawimages_roi(std::vector<ODL_RAWImage>& frames, const PixdOffscreen& output, cv::Mat& out,
                      NyxelHDR_Param* param);

// Moves the packed ROI result at the start of the output's buffer to its place in the full
// frame at the output's pitch; everything outside the ROI becomes 0.
void copy_roi_back(const PixdOffscreen& output, const OrvRect& roi);
