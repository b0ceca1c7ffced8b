// The part of a destination image whose pixels a projective model maps inside the source.
//
// The mapping is evaluated on square blocks: their corners exactly, in 1/16 pixel, their
// inner pixels along the block edges by linear interpolation.
#pragma once

#include "OrvOpencv/OpticalFlow/ransac.h"
#include "dusklite_types.h"

namespace dl::flow {

// Log2 of the block side for a source whose longer side is `longer`.
int ValidRectBlockShift(int longer);

struct ValidRectOptions {
  // Region scanned; null for the whole destination.
  const OrvRect* region = nullptr;
  // A model that moves the image corners by one whole-pixel vector keeps the full rectangle
  // (or the region, moved and clipped) without a block scan.
  bool whole_pixel_shortcut = false;
};

// Source and destination sizes in pixels; right and bottom of the result are exclusive.
OrvRect WarpValidRect(const PerspectiveModel& model, int src_width, int src_height, int dst_width,
                      int dst_height, const ValidRectOptions& options = {});

}  // namespace dl::flow
