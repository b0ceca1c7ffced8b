// Pieces shared by the two tone steps of the fusion roads.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace dl {

// |face_gamma - 1| at or below this leaves faces alone.
inline constexpr double kFaceGammaNeutral = 0.01;

// The face curve of 10-bit codes: identity at the ends, `anchor` raised by face_gamma, and
// the extra points given.
std::vector<uint16_t> FaceCurve(int anchor, float face_gamma, std::initializer_list<int> fixed);

// Smooths an 8-bit mask in place with a normalised square box, mirrored borders.
void BoxSmooth(cv::Mat& mask, int side);

// Contrast-limited adaptive equalisation of a 16-bit image in place, g x g tiles.
void Equalise(cv::Mat& image16u, double clip_limit, int grid);

}  // namespace dl
