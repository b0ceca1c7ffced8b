#include "OrvOpencv/OpticalFlow/corners.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/engine_log.h"

namespace dl::flow {
namespace {

// Responses below this are not corners.
constexpr int64_t kMinTensorDiagonal = 153;
constexpr int64_t kMinResponse = 306;

// The distance check of a candidate against an accepted feature, as its fatal line prints it.
// clang-format off
constexpr char kDistanceCheck[] = "((dx)<0?-(dx):(dx)) < (1 << 16) && ((dy)<0?-(dy):(dy)) < (1 << 16)";
// clang-format on

struct Corner {
  int x, y;
  int32_t response;
};

struct Cell {
  int x0, y0, x1, y1;  // exclusive ends
};

// Clears the responses of the cell within squared distance r^2 of (cx, cy).
void ClearDisc(int32_t* response, int width, const Cell& cell, int cx, int cy, int radius) {
  const int64_t r2 = int64_t{radius} * radius;
  for (int y = std::max(cell.y0, cy - radius); y < std::min(cell.y1, cy + radius + 1); ++y)
    for (int x = std::max(cell.x0, cx - radius); x < std::min(cell.x1, cx + radius + 1); ++x) {
      const int64_t dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy < r2) response[static_cast<ptrdiff_t>(y) * width + x] = 0;
    }
}

void ClearCell(int32_t* response, int width, const Cell& cell) {
  for (int y = cell.y0; y < cell.y1; ++y)
    std::fill(response + static_cast<ptrdiff_t>(y) * width + cell.x0,
              response + static_cast<ptrdiff_t>(y) * width + cell.x1, 0);
}

// The strongest response of the cell, the first in row-major order on ties.
Corner Strongest(const int32_t* response, int width, const Cell& cell) {
  Corner best{cell.x0, cell.y0, 0};
  for (int y = cell.y0; y < cell.y1; ++y)
    for (int x = cell.x0; x < cell.x1; ++x) {
      const int32_t v = response[static_cast<ptrdiff_t>(y) * width + x];
      if (v > best.response) best = {x, y, v};
    }
  return best;
}

// Cell edges along one side: the remainder widens the first cells by one pixel.
std::vector<int> CellEdges(int start, int end, int count) {
  const int length = end - start, base = length / count, extra = length % count;
  std::vector<int> edges(count + 1, start);
  for (int i = 0; i < count; ++i) edges[i + 1] = edges[i] + base + (i < extra ? 1 : 0);
  return edges;
}

// Offers the cell's strongest candidate to the accepted features: it takes the place of a
// weaker one near it, joins the list while there is room, or replaces the weakest; the
// responses it or a stronger neighbour suppresses are cleared, or the whole cell when it
// cannot be placed.
void addFeaturePoint(std::vector<Corner>& accepted, const Corner& c, const CornerGrid& grid,
                     int32_t* response, int width, const Cell& cell) {
  const int64_t r2 = int64_t{grid.radius} * grid.radius;
  for (Corner& f : accepted) {
    const int64_t dx = f.x - c.x, dy = f.y - c.y;
    DL_ASSERT_AS(std::llabs(dx) < (1 << 16) && std::llabs(dy) < (1 << 16), kDistanceCheck);
    if (dx * dx + dy * dy >= r2) continue;
    if (f.response >= c.response) {
      ClearDisc(response, width, cell, f.x, f.y, grid.radius);
    } else {
      f = c;
      ClearDisc(response, width, cell, c.x, c.y, grid.radius);
    }
    return;
  }
  if (static_cast<int>(accepted.size()) < grid.capacity) {
    accepted.push_back(c);
    ClearDisc(response, width, cell, c.x, c.y, grid.radius);
    return;
  }
  auto weakest =
      std::min_element(accepted.begin(), accepted.end(),
                       [](const Corner& a, const Corner& b) { return a.response < b.response; });
  if (weakest->response < c.response) {
    *weakest = c;
    ClearDisc(response, width, cell, c.x, c.y, grid.radius);
  } else {
    ClearCell(response, width, cell);
  }
}
}  // namespace

int64_t MinEigenApprox(int64_t xx, int64_t xy, int64_t yy) {
  const int64_t p = std::llabs(xx - yy), q = std::llabs(2 * xy);
  const int64_t a = std::max(p, q), d = std::min(p, q);
  // Sums of products of 8-bit gradients keep a far below 2^32, so the 32-bit test is exact;
  // it is spelled as the fatal line prints it.
  const int64_t x = a;
  // clang-format off
  DL_ASSERT((unsigned int)x<((unsigned int)1<<31)/(217+145));
  // clang-format on
  const int64_t trace = xx + yy;
  return trace - std::min(ApproxHypot(a, d), trace);
}

namespace {

// The three gradient products of a row summed over it and its two neighbours, one column each,
// with a repeated column on either side. 32 bits: nine products of 8-bit gradients stay below
// 2^18.
void ColumnProducts(const int8_t* const gx[3], const int8_t* const gy[3], int w, int32_t* xx,
                    int32_t* xy, int32_t* yy) {
  for (int x = 0; x < w; ++x) {
    int32_t sxx = 0, sxy = 0, syy = 0;
    for (int j = 0; j < 3; ++j) {
      const int32_t a = gx[j][x], b = gy[j][x];
      sxx += a * a;
      sxy += a * b;
      syy += b * b;
    }
    xx[x] = sxx;
    xy[x] = sxy;
    yy[x] = syy;
  }
  for (int32_t* c : {xx, xy, yy}) {
    c[-1] = c[0];
    c[w] = c[w - 1];
  }
}

}  // namespace

// The 3 x 3 window sums, edge rows and columns repeated, from one row of column sums each.
void calcHarrisMinEigenValue3x3(const TrackImage& dx, const TrackImage& dy, int32_t* response) {
  const int width = dx.width, height = dy.height;
  DL_ASSERT(width > 2 && height > 2);
  const int w = width, h = height;
  const size_t stride = static_cast<size_t>(w) + 2;
  std::vector<int32_t> columns(3 * stride);
  int32_t* const xx = columns.data() + 1;
  int32_t* const xy = xx + stride;
  int32_t* const yy = xy + stride;
  for (int y = 0; y < h; ++y) {
    const int rows[3] = {std::max(y - 1, 0), y, std::min(y + 1, h - 1)};
    const int8_t* const gx[3] = {dx.GradientRow(rows[0]), dx.GradientRow(rows[1]),
                                 dx.GradientRow(rows[2])};
    const int8_t* const gy[3] = {dy.GradientRow(rows[0]), dy.GradientRow(rows[1]),
                                 dy.GradientRow(rows[2])};
    ColumnProducts(gx, gy, w, xx, xy, yy);
    int32_t* out = response + static_cast<ptrdiff_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const int64_t sxx = int64_t{xx[x - 1]} + xx[x] + xx[x + 1];
      const int64_t sxy = int64_t{xy[x - 1]} + xy[x] + xy[x + 1];
      const int64_t syy = int64_t{yy[x - 1]} + yy[x] + yy[x + 1];
      int32_t v = 0;
      if (sxx >= kMinTensorDiagonal && syy >= kMinTensorDiagonal) {
        const int64_t s = MinEigenApprox(sxx, sxy, syy);
        if (s >= kMinResponse) v = static_cast<int32_t>(s >> 1);
      }
      out[x] = v;
    }
  }
}

int PickCorners(int32_t* response, int width, const CornerGrid& grid, int32_t* x_out,
                int32_t* y_out) {
  if (grid.right <= grid.left || grid.bottom <= grid.top) return 0;
  const std::vector<int> xs = CellEdges(grid.left, grid.right, grid.columns);
  const std::vector<int> ys = CellEdges(grid.top, grid.bottom, grid.rows);
  std::vector<Corner> accepted;
  accepted.reserve(grid.capacity);
  for (int row = 0; row < grid.rows; ++row)
    for (int col = 0; col < grid.columns; ++col) {
      const Cell cell{xs[col], ys[row], xs[col + 1], ys[row + 1]};
      for (int pick = 0; pick < grid.picks; ++pick) {
        const Corner c = Strongest(response, width, cell);
        if (c.response == 0) break;
        addFeaturePoint(accepted, c, grid, response, width, cell);
      }
    }
  for (size_t i = 0; i < accepted.size(); ++i) {
    x_out[i] = accepted[i].x;
    y_out[i] = accepted[i].y;
  }
  return static_cast<int>(accepted.size());
}

}  // namespace dl::flow
