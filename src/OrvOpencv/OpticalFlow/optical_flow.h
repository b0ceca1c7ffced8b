// Pyramidal Lucas-Kanade tracking of one feature: integer steps on the coarse levels, then
// 1/16-pixel steps with bilinear interpolation on level 0.
#pragma once

#include <cstdint>

#include "OrvOpencv/OpticalFlow/track_image.h"

namespace dl::flow {

inline constexpr int kMaxLevels = 8;

// The pyramids one track reads: the reference's gray levels and gradients, the frame's gray.
struct TrackPyramids {
  const TrackImage* const* ref;
  const TrackImage* const* ref_dx;
  const TrackImage* const* ref_dy;
  const TrackImage* const* frame;
  int levels;
};

// Means of dx^2, dx dy and dy^2 over the window of `radius` around (x, y), clipped.
struct GradientMatrix {
  double xx, xy, yy;
  double Det() const { return xx * yy - xy * xy; }
};
GradientMatrix calcHessianMatrix(const TrackImage& dx, const TrackImage& dy, int x, int y,
                                 int radius);

struct TrackResult {
  bool found;
  int32_t dx16, dy16;  // displacement on level 0, in sixteenths of a pixel
};

// Follows the reference feature at (x, y) into the frame with a window of `radius`.
TrackResult calcOnePointOffsetXY(const TrackPyramids& pyr, float x, float y, int radius);

}  // namespace dl::flow
