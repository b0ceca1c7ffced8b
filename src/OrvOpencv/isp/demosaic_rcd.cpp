// Ratio-corrected demosaic, in single precision on overlapping tiles.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "OrvOpencv/isp/demosaic_methods.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"

namespace dl {
namespace {

// Demosaics overlapping float tiles in parallel and fills the frame's edge separately from the raw
// samples. Each tile is loaded into work planes, gets direction maps from high-pass energy, then
// green at the red and blue sites, then the opposite colour at those sites, and last red and blue
// at the green sites. Every step reads planes left by earlier ones, and one plane is reused for a
// second map, so the order of the calls matters. Only the tile's interior is stored, so the stored
// areas of neighbouring tiles meet without overlapping.
constexpr int kTile = 256;
constexpr int kMargin = 9;
// 238 is even, so every tile starts on the same Bayer phase as the frame and filter lookups can
// use tile coordinates. The first tile keeps columns 9 to 246 and the second starts keeping at 238
// + 9 = 247.
constexpr int kTileStep = kTile - 2 * kMargin;
constexpr int kHalf = kTile / 2;
// Keeps the gradient weights and ratio denominators above zero in flat or black areas.
constexpr float kEps = 1e-5f;
constexpr float kEpsSq = 1e-10f;

// Planes of one tile's work, row stride kTile (half planes kHalf).
struct RcdPlanes {
  float* cfa;
  float* rgb[3];
  float* vh;   // vertical/horizontal discrimination
  // A half plane is indexed by i >> 1, so columns 2k and 2k + 1 share a slot. Just one of the two
  // is a red or blue site, so their values do not collide.
  float* lpq;  // low-pass map, later the diagonal discrimination
  // Squared high-pass response along the diagonal from upper left to lower right.
  float* p;
  // The same along the diagonal from upper right to lower left.
  float* q;
};
constexpr size_t kWorkFloats = 5 * kTile * kTile + 3 * kHalf * kTile;
static_assert(kWorkFloats * sizeof(float) <= 7 * kTile * kTile * sizeof(float));  // 1.75 MB a task

RcdPlanes PlanesOf(float* work) {
  RcdPlanes s{};
  s.cfa = work;
  for (int c = 0; c < 3; ++c) s.rgb[c] = work + (1 + c) * kTile * kTile;
  s.vh = work + 4 * kTile * kTile;
  s.lpq = work + 5 * kTile * kTile;
  s.p = s.lpq + kHalf * kTile;
  s.q = s.p + kHalf * kTile;
  return s;
}

// High-pass response along a step: 1 row (w) or 1 column (1), or a diagonal.
float HighPass(const float* x, int d) {
  // The weights sum to zero for the even steps and for the odd steps separately, so a flat area
  // gives 0 even though its two alternating colours have different levels.
  return (x[-3 * d] - x[-d] - x[d] + x[3 * d]) - 3.0f * (x[-2 * d] + x[2 * d]) + 6.0f * x[0];
}

// The discrimination d: the mean of the four neighbours' values when it is more decided.
float Discriminate(float central, float around) {
  // A value further from 0.5 is more decided: central 0.55 with around 0.1 returns 0.1. A tie
  // keeps central.
  return std::fabs(0.5f - central) < std::fabs(0.5f - around) ? around : central;
}

// The vertical/horizontal discrimination at a site, against its four diagonal neighbours.
float CardinalDiscrimination(const float* vh) {
  constexpr int w = kTile;
  return Discriminate(vh[0], 0.25f * (vh[-w - 1] + vh[-w + 1] + vh[w - 1] + vh[w + 1]));
}

uint16_t ToSample(float v) {
  // The clamp comes before the cast because converting an out-of-range float to an integer is
  // undefined; -3.2 becomes 0 and 70000 becomes 65535.
  return static_cast<uint16_t>(std::clamp(std::round(v), 0.0f, 65535.0f));
}

// One tile of the ratio-corrected demosaic, row stride kTile: its planes, its size and the
// method's steps in the order they run.
struct RcdTile {
  RcdPlanes s;
  int rows, cols;
  uint32_t filters;
  static constexpr int w = kTile;

  int fc(int r, int c) const { return FilterColour(filters, r, c); }

  // The tile's raw samples, in the mosaic plane and in their colour's plane.
  void Load(const cv::Mat& raw_img, int row_start, int col_start) const {
    float* cfa = s.cfa;
    for (int r = 0; r < rows; ++r) {
      const uint16_t* in = raw_img.ptr<uint16_t>(row_start + r) + col_start;
      for (int c = 0; c < cols; ++c) {
        const float v = in[c];
        cfa[r * w + c] = v;
        s.rgb[fc(r, c)][r * w + c] = v;
      }
    }
  }

  // Vertical/horizontal discrimination.
  void DirectionalDiscrimination() const {
    // The high-pass reaches 3 samples and is taken one step to either side as well, so 4 pixels at
    // each edge are left at zero.
    const float* cfa = s.cfa;
    for (int r = 4; r < rows - 4; ++r)
      for (int c = 4; c < cols - 4; ++c) {
        const int i = r * w + c;
        const float v0 = HighPass(cfa + i - w, w), v1 = HighPass(cfa + i, w),
                    v2 = HighPass(cfa + i + w, w);
        const float h0 = HighPass(cfa + i - 1, 1), h1 = HighPass(cfa + i, 1),
                    h2 = HighPass(cfa + i + 1, 1);
        const float vs = std::max(kEpsSq, v0 * v0 + v1 * v1 + v2 * v2);
        const float hs = std::max(kEpsSq, h0 * h0 + h1 * h1 + h2 * h2);
        // Near 1 when the values change mostly from row to row, which makes later steps favour the
        // horizontal estimate. Energies of 3 and 1 give 0.75. The floor of kEpsSq makes a flat
        // area come out as 0.5 instead of dividing zero by zero.
        s.vh[i] = vs / (vs + hs);
      }
  }

  // Low-pass map at the red and blue sites.
  void LowPassAtRedBlue() const {
    const float* cfa = s.cfa;
    float* lp = s.lpq;
    for (int r = 2; r < rows - 2; ++r)
      for (int c = 2 + (fc(r, 0) & 1); c < cols - 2; c += 2) {
        const int i = r * w + c;
        // The weights sum to 4, not 1; the map is used only in ratios, where the scale cancels.
        lp[i >> 1] = cfa[i] + 0.5f * (cfa[i - w] + cfa[i + w] + cfa[i - 1] + cfa[i + 1]) +
                     0.25f * (cfa[i - w - 1] + cfa[i - w + 1] + cfa[i + w - 1] + cfa[i + w + 1]);
      }
  }

  // Green at the red and blue sites.
  void GreenAtRedBlue() const {
    const float* cfa = s.cfa;
    const float* lp = s.lpq;
    float* g = s.rgb[1];
    for (int r = 4; r < rows - 4; ++r)
      for (int c = 4 + (fc(r, 0) & 1); c < cols - 4; c += 2) {
        const int i = r * w + c;
        const float d = CardinalDiscrimination(s.vh + i);
        const float* x = cfa + i;
        // Each gradient sums the changes on its own side, reaching 4 samples out, which sets the
        // loop bounds.
        const float n = kEps + std::fabs(x[-w] - x[w]) + std::fabs(x[0] - x[-2 * w]) +
                        std::fabs(x[-w] - x[-3 * w]) + std::fabs(x[-2 * w] - x[-4 * w]);
        const float so = kEps + std::fabs(x[w] - x[-w]) + std::fabs(x[0] - x[2 * w]) +
                         std::fabs(x[w] - x[3 * w]) + std::fabs(x[2 * w] - x[4 * w]);
        const float we = kEps + std::fabs(x[-1] - x[1]) + std::fabs(x[0] - x[-2]) +
                         std::fabs(x[-1] - x[-3]) + std::fabs(x[-2] - x[-4]);
        const float ea = kEps + std::fabs(x[1] - x[-1]) + std::fabs(x[0] - x[2]) +
                         std::fabs(x[1] - x[3]) + std::fabs(x[2] - x[4]);
        const float l = lp[i >> 1];
        // Scales the green neighbour by the low-pass value here over the mean of it and the one
        // two rows up. With 400 here and 1200 there, a neighbour of 100 gives 100 * 800 / 1600 =
        // 50.
        const float n_est = x[-w] * 2.0f * l / (kEps + l + lp[(i - 2 * w) >> 1]);
        const float s_est = x[w] * 2.0f * l / (kEps + l + lp[(i + 2 * w) >> 1]);
        const float w_est = x[-1] * 2.0f * l / (kEps + l + lp[(i - 2) >> 1]);
        const float e_est = x[1] * 2.0f * l / (kEps + l + lp[(i + 2) >> 1]);
        // Each estimate is weighted by the opposite side's gradient, so the smoother side counts
        // more: n = 1 and so = 3 give three quarters to the north.
        const float v_est = (so * n_est + n * s_est) / (n + so);
        const float h_est = (we * e_est + ea * w_est) / (ea + we);
        g[i] = v_est + d * (h_est - v_est);
      }
  }

  // Diagonal high-pass statistics at the odd columns.
  void DiagonalStatistics() const {
    const float* cfa = s.cfa;
    for (int r = 3; r < rows - 3; ++r)
      for (int c = 3; c < cols - 3; c += 2) {
        const int i = r * w + c;
        const float pv = HighPass(cfa + i, w + 1), qv = HighPass(cfa + i, w - 1);
        s.p[i >> 1] = pv * pv;
        s.q[i >> 1] = qv * qv;
      }
  }

  // Diagonal discrimination at the red and blue sites (overwrites the low-pass map).
  void DiagonalDiscrimination() const {
    float* pq = s.lpq;
    for (int r = 4; r < rows - 4; ++r)
      for (int c = 4 + (fc(r, 0) & 1); c < cols - 4; c += 2) {
        const int i = r * w + c, a = (i - w - 1) >> 1, b = (i + w - 1) >> 1;
        // Sums the energy at three places along the diagonal itself: one step up, the centre row
        // and one step down.
        const float ps = std::max(kEpsSq, s.p[a] + s.p[i >> 1] + s.p[b + 1]);
        const float qs = std::max(kEpsSq, s.q[a + 1] + s.q[i >> 1] + s.q[b]);
        pq[i >> 1] = ps / (ps + qs);
      }
  }

  // Red at the blue sites and blue at the red sites.
  void RedBlueAtBlueRed() const {
    float* g = s.rgb[1];
    const float* pq = s.lpq;
    for (int r = 4; r < rows - 4; ++r)
      for (int c = 4 + (fc(r, 0) & 1); c < cols - 4; c += 2) {
        const int i = r * w + c, a = (i - w - 1) >> 1, b = (i + w - 1) >> 1;
        float* x = s.rgb[2 - fc(r, c)] + i;
        const float* gp = g + i;
        // The four diagonal neighbours are red or blue sites too, so their slots hold the same
        // kind of value.
        const float d = Discriminate(pq[i >> 1], 0.25f * (pq[a] + pq[a + 1] + pq[b] + pq[b + 1]));
        const int nw = -w - 1, ne = -w + 1, sw = w - 1, se = w + 1;
        const float g_nw = kEps + std::fabs(x[nw] - x[se]) + std::fabs(x[nw] - x[3 * nw]) +
                           std::fabs(gp[0] - gp[2 * nw]);
        const float g_se = kEps + std::fabs(x[nw] - x[se]) + std::fabs(x[se] - x[3 * se]) +
                           std::fabs(gp[0] - gp[2 * se]);
        const float g_ne = kEps + std::fabs(x[ne] - x[sw]) + std::fabs(x[ne] - x[3 * ne]) +
                           std::fabs(gp[0] - gp[2 * ne]);
        const float g_sw = kEps + std::fabs(x[ne] - x[sw]) + std::fabs(x[sw] - x[3 * sw]) +
                           std::fabs(gp[0] - gp[2 * sw]);
        const float e_nw = x[nw] - gp[nw], e_ne = x[ne] - gp[ne];
        const float e_sw = x[sw] - gp[sw], e_se = x[se] - gp[se];
        // Interpolates colour minus green, which varies less than the colour itself, again with
        // crossed weights.
        const float p_est = (g_nw * e_se + g_se * e_nw) / (g_nw + g_se);
        const float q_est = (g_ne * e_sw + g_sw * e_ne) / (g_ne + g_sw);
        // A value of d near 1 means strong change along the first diagonal, so the result moves to
        // the estimate from the other one.
        x[0] = gp[0] + p_est + d * (q_est - p_est);
      }
  }

  // Red and blue at the green sites.
  void RedBlueAtGreen() const {
    float* g = s.rgb[1];
    for (int r = 4; r < rows - 4; ++r)
      for (int c = 4 + (fc(r, 1) & 1); c < cols - 4; c += 2) {
        const int i = r * w + c;
        const float d = CardinalDiscrimination(s.vh + i);
        const float* gp = g + i;
        // The green part of each gradient is the same for red and blue, so it is computed once
        // outside the loop over the planes.
        const float n1 = kEps + std::fabs(gp[0] - gp[-2 * w]);
        const float s1 = kEps + std::fabs(gp[0] - gp[2 * w]);
        const float w1 = kEps + std::fabs(gp[0] - gp[-2]);
        const float e1 = kEps + std::fabs(gp[0] - gp[2]);
        for (int k : {0, 2}) {
          float* x = s.rgb[k] + i;
          const float gn = n1 + std::fabs(x[-w] - x[w]) + std::fabs(x[-w] - x[-3 * w]);
          const float gs = s1 + std::fabs(x[-w] - x[w]) + std::fabs(x[w] - x[3 * w]);
          const float gw = w1 + std::fabs(x[-1] - x[1]) + std::fabs(x[-1] - x[-3]);
          const float ge = e1 + std::fabs(x[-1] - x[1]) + std::fabs(x[1] - x[3]);
          const float en = x[-w] - gp[-w], es = x[w] - gp[w], ew = x[-1] - gp[-1],
                      ee = x[1] - gp[1];
          const float v_est = (gn * es + gs * en) / (gn + gs);
          const float h_est = (ge * ew + gw * ee) / (ge + gw);
          x[0] = gp[0] + v_est + d * (h_est - v_est);
        }
      }
  }

  // The interior without the margin.
  void Store(cv::Mat& dst, int row_start, int col_start) const {
    for (int r = kMargin; r < rows - kMargin; ++r) {
      uint16_t* out = dst.ptr<uint16_t>(row_start + r) + 3 * col_start;
      for (int c = kMargin; c < cols - kMargin; ++c)
        for (int k = 0; k < 3; ++k) out[3 * c + k] = ToSample(s.rgb[k][r * w + c]);
    }
  }
};

}  // namespace

void RCD_Demosaic::process_tile(int tx, int ty, float* work) {
  const int row_start = kTileStep * ty, col_start = kTileStep * tx;
  const int rows = std::min(row_start + kTile, size.height) - row_start;
  const int cols = std::min(col_start + kTile, size.width) - col_start;
  // Pixels near the frame's end are not lost by this: at width 960 the fifth tile has 8 columns,
  // and the fourth, starting at 714, already reaches the end and stores up to column 950.
  if (rows <= 2 * kMargin || cols <= 2 * kMargin) return;  // nothing of the tile is kept
  // The buffer is reused from tile to tile, and some steps read edge positions that no step of
  // this tile has written.
  std::fill(work, work + kWorkFloats, 0.0f);
  const RcdTile tile{PlanesOf(work), rows, cols, filters};
  tile.Load(raw_img, row_start, col_start);
  tile.DirectionalDiscrimination();
  tile.LowPassAtRedBlue();
  tile.GreenAtRedBlue();
  tile.DiagonalStatistics();
  tile.DiagonalDiscrimination();
  tile.RedBlueAtBlueRed();
  tile.RedBlueAtGreen();
  tile.Store(dst, row_start, col_start);
}

// Averages the raw samples of each colour in the 3 x 3 window, clipped to the frame. Reads no
// interpolated output, so it does not depend on the tiles.
void RCD_Demosaic::fill_border_from_raw(int border) {
  const int h = size.height, w = size.width;
  auto fill = [&](int row, int col) {
    uint32_t sum[3] = {}, count[3] = {};
    for (int y = std::max(row - 1, 0); y <= std::min(row + 1, h - 1); ++y)
      for (int x = std::max(col - 1, 0); x <= std::min(col + 1, w - 1); ++x) {
        const int f = colour(y, x);
        sum[f] += raw_img.ptr<uint16_t>(y)[x];
        ++count[f];
      }
    const int own = colour(row, col);
    uint16_t* px = dst.ptr<uint16_t>(row) + 3 * col;
    for (int f = 0; f < 3; ++f)
      px[f] = f == own ? raw_img.ptr<uint16_t>(row)[col]
                       : static_cast<uint16_t>(count[f] ? sum[f] / count[f] : 0);
  };
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < std::min(border, w); ++col) fill(row, col);
    // Starting no earlier than border keeps a narrow frame from filling the same column twice.
    for (int col = std::max(w - border, border); col < w; ++col) fill(row, col);
  }
  // The corners were done with the left and right columns, so only the columns between them
  // remain.
  for (int col = border; col < w - border; ++col) {
    for (int row = 0; row < std::min(border, h); ++row) fill(row, col);
    for (int row = std::max(h - border, border); row < h; ++row) fill(row, col);
  }
}

void RCD_Demosaic::process() {
  const int tiles_x = (size.width + kTileStep - 1) / kTileStep;
  const int tiles_y = (size.height + kTileStep - 1) / kTileStep;
  const int tiles = tiles_x * tiles_y;
  ParallelTasks(tiles, tiles / 8, [&](const cv::Range& range) {
    // One buffer per range, so tasks that run at the same time do not share planes.
    std::vector<float> work(kWorkFloats);
    for (int i = range.start; i < range.end; ++i)
      process_tile(i % tiles_x, i / tiles_x, work.data());
  });
  fill_border_from_raw(kMargin);
}

}  // namespace dl
