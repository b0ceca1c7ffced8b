#include "OrvOpencv/odl/refine_croprect.h"

#include <algorithm>

#include "common/engine_log.h"
#include "common/status.h"

namespace {

constexpr int kMinRectSide = 17;
constexpr int kGrowTo = 1024;
constexpr int kMargin = 32;
// Columns align to 16 and rows to 8, so the region starts on the frame's Bayer phase.
constexpr int kColumnAlign = 16;
constexpr int kRowAlign = 8;

int AlignDown(int value, int step) {
  const int rem = value % step;
  return rem < 0 ? value - rem - step : value - rem;
}

bool Accepted(const OrvRect& r, int width, int height) {
  return r.right - r.left >= kMinRectSide && r.left >= 0 && r.bottom - r.top >= kMinRectSide &&
         r.top >= 0 && r.right <= width && r.bottom <= height;
}

// Grows [lo, hi) symmetrically toward `target` within [0, limit); an edge that clamps is not
// compensated at the other end.
void Grow(int32_t& lo, int32_t& hi, int limit) {
  const int size = hi - lo;
  if (size >= kGrowTo) return;
  const int half = (kGrowTo - size) / 2;
  lo = std::max(lo - half, 0);
  hi = std::min(hi + half, limit);
}

int CheckFrameSize(int width, int height) {
  DL_HOST_CHECK(width >= 128 && height >= 128, dl::kInvalidArgument);
  return dl::kOk;
}

}  // namespace

int refine_croprect(int* width, int* height, OrvRect* rect) {
  if (const int status = CheckFrameSize(*width, *height)) return status;
  OrvRect r = *rect;
  if (!Accepted(r, *width, *height)) r = {0, 0, *width, *height};
  Grow(r.left, r.right, *width);
  Grow(r.top, r.bottom, *height);
  r.right = std::min(AlignDown(r.right, kColumnAlign) + kMargin, *width);
  r.left = std::max(AlignDown(r.left - kMargin, kColumnAlign), 0);
  r.bottom = std::min(AlignDown(r.bottom, kRowAlign) + kMargin, *height);
  r.top = std::max(AlignDown(r.top - kMargin, kRowAlign), 0);
  *rect = r;
  *width = r.right - r.left;
  *height = r.bottom - r.top;
  return dl::kOk;
}
