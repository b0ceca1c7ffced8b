#include "OrvOpencv/OpticalFlow/valid_rect.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace dl::flow {
namespace {

struct Point16 {
  int64_t x, y;
};

// A corner maps to sixteenths of a pixel, truncated; behind the camera it stays in place.
Point16 MapCorner(const PerspectiveModel& m, int x, int y) {
  const double w = 1 - m.p[0] * x - m.p[1] * y;
  if (!(w > 0)) return {16 * int64_t{x}, 16 * int64_t{y}};
  return {static_cast<int64_t>(16 * (m.A[0] * x + m.A[1] * y + m.t[0]) / w),
          static_cast<int64_t>(16 * (m.A[2] * x + m.A[3] * y + m.t[1]) / w)};
}

// Along an edge from a to b over `side` steps, position k lies at a + (b - a) k / side.
// Smallest k in [0, n) with position >= 0; 0 when a >= 0.
int64_t FirstAtLeastZero(int64_t a, int64_t b, int64_t side) {
  if (a >= 0) return 0;
  if (b <= a) return INT64_MAX / 4;
  // a side + (b - a) k >= 0  <=>  k >= -a side / (b - a)
  const int64_t num = -a * side, den = b - a;
  return (num + den - 1) / den;
}

// Largest k with position < limit; `cap` when the far corner is below the limit.
int64_t LastBelow(int64_t a, int64_t b, int64_t side, int64_t limit, int64_t cap) {
  if (b < limit) return cap;
  // a side + (b - a) k < limit side  <=>  k < (limit - a) side / (b - a), b > a here
  if (b <= a) return a < limit ? cap : -1;
  const int64_t num = (limit - a) * side, den = b - a;
  if (num <= 0) return -1;
  return (num - 1) / den;
}

struct Range {
  int64_t first, last;  // last inclusive
};

Range ValidAlong(int64_t a0, int64_t b0, int64_t a1, int64_t b1, int64_t side, int64_t limit,
                 int64_t count) {
  const int64_t first = std::max(FirstAtLeastZero(a0, b0, side), FirstAtLeastZero(a1, b1, side));
  const int64_t last = std::min({count - 1, LastBelow(a0, b0, side, limit, count - 1),
                                 LastBelow(a1, b1, side, limit, count - 1)});
  return {first, last};
}

void ScanBlock(const PerspectiveModel& m, int bx, int by, int shift, int dst_w, int dst_h,
               int src_w, int src_h, OrvRect& rect) {
  const int side = 1 << shift;
  const int x0 = bx * side, y0 = by * side;
  const int bw = std::min(side, dst_w - x0), bh = std::min(side, dst_h - y0);
  const Point16 tl = MapCorner(m, x0, y0), tr = MapCorner(m, x0 + side, y0);
  const Point16 bl = MapCorner(m, x0, y0 + side), br = MapCorner(m, x0 + side, y0 + side);
  if (tr.x <= tl.x || br.x <= bl.x || bl.y <= tl.y || br.y <= tr.y) return;
  const int64_t ly = 16 * int64_t{src_h - 1}, lx = 16 * int64_t{src_w - 1};
  const Range rows = ValidAlong(tl.y, bl.y, tr.y, br.y, side, ly, bh);
  const Range cols = ValidAlong(tl.x, tr.x, bl.x, br.x, side, lx, bw);
  int64_t col_end = cols.last + 1;
  if ((tr.x >= lx || br.x >= lx) && col_end % 4 == 0) --col_end;
  if (rows.first >= bh) {
    rect.top = std::max<int32_t>(rect.top, y0 + bh);
  } else if (rows.last < 0) {
    rect.bottom = std::min<int32_t>(rect.bottom, y0);
  } else if (cols.first >= bw) {
    rect.left = std::max<int32_t>(rect.left, x0 + bw);
  } else if (col_end < 1) {
    rect.right = std::min<int32_t>(rect.right, x0);
  } else if (rows.first <= rows.last && cols.first < col_end) {
    if (cols.first >= 1) rect.left = std::max<int32_t>(rect.left, x0 + cols.first);
    if (rows.first >= 1) rect.top = std::max<int32_t>(rect.top, y0 + rows.first);
    if (col_end < bw) rect.right = std::min<int32_t>(rect.right, x0 + col_end);
    if (rows.last + 1 < bh) rect.bottom = std::min<int32_t>(rect.bottom, y0 + rows.last + 1);
  }
}

// The whole-pixel motion of the image corners, when they all move by one vector.
bool WholePixelShift(const PerspectiveModel& m, int w, int h, int& dx, int& dy) {
  const auto map = [&](int x, int y, int& ox, int& oy) {
    const double d = 1 - m.p[0] * x - m.p[1] * y;
    if (!(d > 0)) {
      ox = x;
      oy = y;
      return;
    }
    ox = static_cast<int>(std::round((m.A[0] * x + m.A[1] * y + m.t[0]) / d));
    oy = static_cast<int>(std::round((m.A[2] * x + m.A[3] * y + m.t[1]) / d));
  };
  int x00, y00, x10, y10, x01, y01, x11, y11;
  map(0, 0, x00, y00);
  map(w, 0, x10, y10);
  map(0, h, x01, y01);
  map(w, h, x11, y11);
  if (x10 - x00 != w || y01 - y00 != h || x00 != x01 || x10 != x11 || y00 != y10 || y01 != y11)
    return false;
  dx = x00;
  dy = y00;
  return true;
}

}  // namespace

int ValidRectBlockShift(int longer) {
  constexpr int kSteps[] = {44, 88, 176, 352, 704, 1408, 2816, 5632, 11264};
  if (longer < 20) return 10;
  for (int i = 0; i < 9; ++i)
    if (longer < kSteps[i]) return i + 1;
  return 10;
}

OrvRect WarpValidRect(const PerspectiveModel& model, int src_width, int src_height, int dst_width,
                      int dst_height, const ValidRectOptions& options) {
  const OrvRect region =
      options.region != nullptr ? *options.region : OrvRect{0, 0, dst_width, dst_height};
  OrvRect rect{0, 0, dst_width, dst_height};
  if (options.whole_pixel_shortcut) {
    int dx = 0, dy = 0;
    if (WholePixelShift(model, dst_width, dst_height, dx, dy)) {
      if (options.region == nullptr) return rect;
      return {std::max(region.left + dx, 0), std::max(region.top + dy, 0),
              std::min(region.right + dx, dst_width), std::min(region.bottom + dy, dst_height)};
    }
  }
  const int shift = ValidRectBlockShift(std::max(src_width, src_height));
  if (region.right <= region.left || region.bottom <= region.top) return rect;
  for (int by = region.top >> shift; by <= (region.bottom - 1) >> shift; ++by)
    for (int bx = region.left >> shift; bx <= (region.right - 1) >> shift; ++bx)
      ScanBlock(model, bx, by, shift, dst_width, dst_height, src_width, src_height, rect);
  return rect;
}

}  // namespace dl::flow
