/*
 * Follows one point from a reference image to a new frame by iterated least squares on image
 * gradients, from the coarsest pyramid level down to level 0. At each level calcOnePointOffsetXY
 * takes a gradient matrix from the reference alone, then repeats steps that compare both images at
 * the current displacement and solve for a correction. Coarse levels move in whole pixels of their
 * own size, level 0 in sixteenths of a pixel, which is also the unit of the result. A point that
 * fails a check on the way is returned as lost.
 */
#include "OrvOpencv/OpticalFlow/optical_flow.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "OrvOpencv/OpticalFlow/corners.h"
#include "common/engine_log.h"

namespace dl::flow {
namespace {

constexpr int kMaxSteps = 10;
// A feature whose window has less texture than this is not followed.
constexpr int64_t kMinTexture = 20;
constexpr double kMinDet = 256;
// Below half a pixel, so a step that meets this test rounds to no move at all.
constexpr double kCoarseStop = 0.4;
constexpr double kFineStop = 0.04;

// The gradient pair's size check, in the terms its fatal line prints.
// clang-format off
constexpr char kGradientPairCheck[] = "pImgDiffY->width == width && pImgDiffY->height == height && pImgDiffX->widthBytes == pImgDiffY->widthBytes";
// clang-format on

int RoundHalfAway(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

// Window [x - r, x + r] x [y - r, y + r] cut so that it, and its copy moved by (ox, oy) and
// widened by `extra` pixels right and down, lie inside a w x h level. Exclusive ends.
struct Window {
  int x0, y0, x1, y1;
  int Count() const { return (x1 - x0) * (y1 - y0); }
};
// With x = 5, r = 7, ox = -3, extra = 0 and w = 100 the columns are 3 to 12, since column 2 would
// land on -1 after the move. No overlap at all trips the assertion, so the callers stop stepping
// once the point leaves the image.
Window CutWindow(int x, int y, int r, int ox, int oy, int extra, int w, int h) {
  Window win{std::max({x - r, 0, -ox}), std::max({y - r, 0, -oy}),
             std::min({x + r + 1, w, w - extra - ox}), std::min({y + r + 1, h, h - extra - oy})};
  DL_ASSERT(win.x1 - win.x0 > 0 && win.y1 - win.y0 > 0);
  return win;
}

struct Step {
  double x, y;
};

// Solves the symmetric 2 x 2 system g * step = b. det must be the determinant of g and not zero;
// the caller gives up on small ones first.
Step Solve(const GradientMatrix& g, double det, double bx, double by) {
  return {(g.yy * bx - g.xy * by) / det, (g.xx * by - g.xy * bx) / det};
}

// One integer step of a coarse level: b = mean of (I(p) - J(p + d)) grad I(p).
Step calcMatrixB(const TrackImage& ref, const TrackImage& gx, const TrackImage& gy,
                 const TrackImage& frame, int xs, int ys, int dx, int dy, int r,
                 const GradientMatrix& g, double det) {
  DL_ASSERT_AS(ref.width == gx.width && ref.height == gx.height,
               "pImgI->width == width && pImgI->height == height");
  DL_ASSERT_AS(gy.width == gx.width && gy.height == gx.height && gx.widthBytes == gy.widthBytes,
               kGradientPairCheck);
  // The cut uses the size of ref for both images, so frame must be as large.
  const Window win = CutWindow(xs, ys, r, dx, dy, 0, ref.width, ref.height);
  int64_t bx = 0, by = 0;
  for (int y = win.y0; y < win.y1; ++y) {
    const uint8_t* i_row = ref.Row(y);
    const uint8_t* j_row = frame.Row(y + dy) + dx;
    const int8_t* gx_row = gx.GradientRow(y);
    const int8_t* gy_row = gy.GradientRow(y);
    for (int x = win.x0; x < win.x1; ++x) {
      const int e = i_row[x] - j_row[x];
      bx += e * gx_row[x];
      by += e * gy_row[x];
    }
  }
  // The entries of g are means as well, so both sides keep one scale even when this window holds
  // fewer pixels than the one behind g.
  const double n = win.Count();
  return Solve(g, det, static_cast<double>(bx) / n, static_cast<double>(by) / n);
}

// One 1/16-pixel step of level 0 at the displacement (DX, DY) in sixteenths.
Step calcMatrixB_Fixed(const TrackImage& ref, const TrackImage& gx, const TrackImage& gy,
                       const TrackImage& frame, int x0, int y0, int DX, int DY, int r,
                       const GradientMatrix& g, double det) {
  DL_ASSERT_AS(ref.width == gx.width && ref.height == gx.height,
               "pImgI->width == width && pImgI->height == height");
  DL_ASSERT_AS(gy.width == gx.width && gy.height == gx.height && gx.widthBytes == gy.widthBytes,
               kGradientPairCheck);
  // The shift rounds down and the mask keeps the rest, for negative moves too: x0 = 10 and DX = -5
  // give ix = 9 and fx = 11, and 9 + 11/16 is 10 - 5/16.
  const int ix = (16 * x0 + DX) >> 4, iy = (16 * y0 + DY) >> 4;
  const int fx = DX & 15, fy = DY & 15;
  const int ox = ix - x0, oy = iy - y0;
  // One extra pixel right and down, because the interpolation reads x + 1 and the next row even
  // when the fractions are zero.
  const Window win = CutWindow(x0, y0, r, ox, oy, 1, ref.width, ref.height);
  int64_t bx = 0, by = 0;
  for (int y = win.y0; y < win.y1; ++y) {
    const uint8_t* i_row = ref.Row(y);
    const uint8_t* j0 = frame.Row(y + oy) + ox;
    const uint8_t* j1 = frame.Row(y + oy + 1) + ox;
    const int8_t* gx_row = gx.GradientRow(y);
    const int8_t* gy_row = gy.GradientRow(y);
    for (int x = win.x0; x < win.x1; ++x) {
      // All three values are in sixteenths of a grey level. With fx = 8, fy = 0 and neighbours 100
      // and 110, top is 1680; a reference pixel of 104 then gives e = 1664 - 1680 = -16, one grey
      // level.
      const int top = 16 * j0[x] + fx * (j0[x + 1] - j0[x]);
      const int bottom = 16 * j1[x] + fx * (j1[x + 1] - j1[x]);
      const int e = 16 * i_row[x] - ((16 * top + 8 + fy * (bottom - top)) >> 4);
      bx += e * gx_row[x];
      by += e * gy_row[x];
    }
  }
  const double n = win.Count();
  // The factor 0.0625 removes the sixteenths carried by e.
  return Solve(g, det, static_cast<double>(bx) * 0.0625 / n, static_cast<double>(by) * 0.0625 / n);
}

// A level's result is plausible when it moved less than r from where it started, or lies
// less than r from no motion.
bool Plausible(int dx, int dy, int start_x, int start_y, int r) {
  // With r = 7, going from 10 to 2 changes by 8 but ends near no motion and passes; going from 12
  // to 20 fails both tests.
  return (std::abs(dx - start_x) < r && std::abs(dy - start_y) < r) ||
         (std::abs(dx) < r && std::abs(dy) < r);
}

bool FineInside(int x0, int y0, int DX, int DY, int w, int h) {
  return 16 * x0 + DX >= 48 && ((16 * x0 + DX) >> 4) < w - 3 && 16 * y0 + DY >= 48 &&
         ((16 * y0 + DY) >> 4) <= h - 3;
}

}  // namespace

// Divides by the pixels the cut window really holds, so the texture and determinant limits mean
// the same at a border as inside. With x = 3 and radius 7 in a wide image, 11 columns count
// instead of 15. The radius can be at most 127, as 255 * 255 = 65025 still passes the size check.
GradientMatrix calcHessianMatrix(const TrackImage& dx, const TrackImage& dy, int x, int y,
                                 int radius) {
  DL_ASSERT_AS(dy.width == dx.width && dy.height == dx.height && dx.widthBytes == dy.widthBytes,
               kGradientPairCheck);
  // The window's pixel count fits in 16 bits.
  DL_ASSERT((2 * radius + 1) * (2 * radius + 1) < (1 << 16));
  // The window, cut to the image; exclusive ends.
  const int xMin = std::max(x - radius, 0), xMax = std::min(x + radius + 1, dx.width);
  const int yMin = std::max(y - radius, 0), yMax = std::min(y + radius + 1, dx.height);
  DL_ASSERT(xMax - xMin > 0 && yMax - yMin > 0);
  int64_t xx = 0, xy = 0, yy = 0;
  for (int j = yMin; j < yMax; ++j) {
    const int8_t* gx = dx.GradientRow(j);
    const int8_t* gy = dy.GradientRow(j);
    for (int i = xMin; i < xMax; ++i) {
      xx += gx[i] * gx[i];
      xy += gx[i] * gy[i];
      yy += gy[i] * gy[i];
    }
  }
  const double n = double(xMax - xMin) * (yMax - yMin);
  return {static_cast<double>(xx) / n, static_cast<double>(xy) / n, static_cast<double>(yy) / n};
}

TrackResult calcOnePointOffsetXY(const TrackPyramids& pyr, float x, float y, int radius) {
  constexpr TrackResult kLost{false, 0, 0};
  const int r = radius;
  const int x0 = RoundHalfAway(x), y0 = RoundHalfAway(y);
  const int w = pyr.ref[0]->width, h = pyr.ref[0]->height;
  if (x0 < 2 || y0 < 2 || x0 >= w - 2 || y0 > h - 2) return kLost;
  {
    const GradientMatrix g = calcHessianMatrix(*pyr.ref_dx[0], *pyr.ref_dy[0], x0, y0, r);
    if (MinEigenApprox(static_cast<int64_t>(g.xx), static_cast<int64_t>(g.xy),
                       static_cast<int64_t>(g.yy)) < kMinTexture)
      return kLost;
  }
  int dx = 0, dy = 0;
  for (int level = pyr.levels - 1; level >= 1; --level) {
    // A move of 2 pixels found one level up is 4 pixels here.
    if (level < pyr.levels - 1) {
      dx *= 2;
      dy *= 2;
    }
    const TrackImage& ref = *pyr.ref[level];
    const TrackImage& frame = *pyr.frame[level];
    const int xs = x0 >> level, ys = y0 >> level;
    const GradientMatrix g = calcHessianMatrix(*pyr.ref_dx[level], *pyr.ref_dy[level], xs, ys, r);
    const double det = g.Det();
    if (std::fabs(det) < kMinDet) return kLost;
    const int start_x = dx, start_y = dy;
    const auto inside = [&] {
      return xs + dx >= 1 && xs + dx < ref.width - 1 && ys + dy >= 1 && ys + dy < ref.height;
    };
    for (int step = 0; step < kMaxSteps; ++step) {
      const Step d = calcMatrixB(ref, *pyr.ref_dx[level], *pyr.ref_dy[level], frame, xs, ys, dx, dy,
                                 r, g, det);
      dx = RoundHalfAway(dx + d.x);
      dy = RoundHalfAway(dy + d.y);
      if ((std::fabs(d.x) < kCoarseStop && std::fabs(d.y) < kCoarseStop) || !inside()) break;
    }
    if (!inside()) return kLost;
    if (!Plausible(dx, dy, start_x, start_y, r)) return kLost;
  }
  // A level-1 pixel spans two level-0 pixels, or 32 sixteenths, so dx = 3 becomes 96. With a
  // single level there is no coarse estimate and the search starts from zero.
  int DX = pyr.levels >= 2 ? 32 * dx : 0, DY = pyr.levels >= 2 ? 32 * dy : 0;
  const GradientMatrix g = calcHessianMatrix(*pyr.ref_dx[0], *pyr.ref_dy[0], x0, y0, r);
  const double det = g.Det();
  if (std::fabs(det) < kMinDet) return kLost;
  const int start_x = DX, start_y = DY;
  for (int step = 0; step < kMaxSteps; ++step) {
    const Step d = calcMatrixB_Fixed(*pyr.ref[0], *pyr.ref_dx[0], *pyr.ref_dy[0], *pyr.frame[0], x0,
                                     y0, DX, DY, r, g, det);
    DX += static_cast<int>(16 * d.x + 0.5);
    DY += static_cast<int>(16 * d.y + 0.5);
    if ((std::fabs(d.x) < kFineStop && std::fabs(d.y) < kFineStop) ||
        !FineInside(x0, y0, DX, DY, w, h))
      break;
  }
  if (!FineInside(x0, y0, DX, DY, w, h)) return kLost;
  // Level 0 counts its moves in whole pixels.
  const bool small_change = std::abs((DX - start_x) >> 4) < r && std::abs((DY - start_y) >> 4) < r;
  // The shift rounds down, so with r = 7 totals from -96 to 111 sixteenths pass.
  const bool small_total = std::abs(DX >> 4) < r && std::abs(DY >> 4) < r;
  if (!small_change && !small_total) return kLost;
  return {true, DX, DY};
}

}  // namespace dl::flow
