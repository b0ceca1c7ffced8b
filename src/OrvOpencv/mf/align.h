// Homography records of the alignment, the valid rectangle of a warped thumbnail, and the
// histogram matching that brings a gray thumbnail to the brightness of another.
//
// A homography record is at least nine doubles, the row-major 3 x 3 matrix
// [a00 a01 t0; a10 a11 t1; -p0 -p1 1] of the projective model; it maps reference coordinates
// to a frame's coordinates.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "dusklite_types.h"

namespace dl {

void InitHomoMatrix(std::vector<double>& pHomoMatrix);
void CopyHomoMatrix(std::vector<double>& pHomoMatrix, const double A[4], const double t[2],
                    const double p[2]);

// The rectangle of `dst` (made with the size and type of `src`, 8-bit, not written) whose
// pixels the record maps inside `src`. Returns 1.
int get_warp_croprect(const cv::Mat& src, cv::Mat& dst, const std::vector<double>& homo,
                      OrvRect* rect);

// Maps the levels of the 8-bit plane `src` in place so that its histogram follows `ref`'s.
void hist_match(cv::Mat& src, const cv::Mat& ref);

}  // namespace dl
