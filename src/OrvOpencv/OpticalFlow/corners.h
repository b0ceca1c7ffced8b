// Corner features of the tracker's reference: a minimum-eigenvalue response computed in
// integers on the level-0 gradients, and a grid search that spreads the strongest corners
// over the image.
#pragma once

#include <cstdint>

#include "OrvOpencv/OpticalFlow/track_image.h"

namespace dl::flow {

// Integer approximation of sqrt(a^2 + d^2) for a >= d >= 0.
constexpr int64_t ApproxHypot(int64_t a, int64_t d) {
  return 53 * a < 128 * d ? (217 * a + 145 * d + 255) >> 8 : a + ((51 * d + 255) >> 8);
}

// The smaller eigenvalue's stand-in: xx + yy - min(hypot(|xx - yy|, |2xy|), xx + yy).
int64_t MinEigenApprox(int64_t xx, int64_t xy, int64_t yy);

// Per pixel of the gradients' size, into `response` (width x height, row-major).
void calcHarrisMinEigenValue3x3(const TrackImage& dx, const TrackImage& dy, int32_t* response);

struct CornerGrid {
  int left, top, right, bottom;  // region searched
  int columns, rows;             // cells
  int picks;                     // searches per cell
  int radius;                    // suppression radius
  int capacity;
};

// Picks corners cell by cell; `response` is cleared where corners suppress it. Writes integer
// positions in acceptance order and returns their count.
int PickCorners(int32_t* response, int width, const CornerGrid& grid, int32_t* x_out,
                int32_t* y_out);

}  // namespace dl::flow
