// A slice of output rows goes tile row by tile row, in blocks of kBlockTiles tiles side by side,
// one tile a vector lane: the windows of every input channel are transformed into the 36
// positions (V), each group of kWinogradGroup output channels takes its products over all input
// channels position by position (M), and its outputs come back from M with the bias and the
// activation. V of a block stays in the lane's cache while the groups pass over it.
#include "devices/htp_winograd.h"

#include <hwy/highway.h>

#include <algorithm>
#include <cstring>

#include "orvnn/cpu/conv/activation_fl.h"
#include "orvnn/cpu/conv/broadcast_sums.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/weights_layout.h"

namespace dl::devices {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;
constexpr int32_t kLanes = static_cast<int32_t>(hn::MaxLanes(D()));

constexpr int32_t kBlockTiles = 16;
constexpr int32_t kBlockVectors = kBlockTiles / kLanes;
static_assert(kBlockTiles % kLanes == 0);

// Below this many input or output channels the transforms of a window or of a tile's products
// are shared by too few sums to pay; the network's first and last layers, of four channels on
// one side, still gain.
constexpr int32_t kLeastChannels = 4;

constexpr int32_t kT = kWinogradTile, kW = kWinogradWindow, kP = kWinogradPositions;
constexpr int32_t kG = kWinogradGroup;

// Input channels between two positions of V: an odd count, so that a window's 36 positions of
// one channel, a cache line each, fall into different cache sets.
constexpr int32_t PositionStride(int32_t cin) { return cin | 1; }

// A slice's copy of the padded input rows it reads, every row split by column phase: column
// 4t + b at phase b, index t, so that column b of the windows of side-by-side tiles is one run
// (phase b % 4 from index t + b / 4). A phase holds every block of the last tile row and one
// float more, rounded up to whole vectors.
struct CopyShape {
  int32_t phase, rows;
  int32_t Pitch() const { return 4 * phase; }
  ptrdiff_t Plane() const { return static_cast<ptrdiff_t>(rows) * Pitch(); }
};

CopyShape CopyShapeOf(int32_t out_w, int32_t rows) {
  const int32_t tiles = (out_w + kT - 1) / kT;
  const int32_t blocks = (tiles + kBlockTiles - 1) / kBlockTiles;
  const int32_t phase = (blocks * kBlockTiles + 1 + kLanes - 1) / kLanes * kLanes;
  return {phase, (rows + kT - 1) / kT * kT + 2};
}

// Row py of the padded input in `row` (shape.Pitch() floats): the borders with the pad value,
// everything past the padded input (read only for outputs that are not stored) 0.
void PaddedRow(const orvnn::ConvCacheArgs_FL& a, const float* plane, int32_t py, int32_t pitch,
               float* row) {
  const int32_t padded_h = a.i32InH + a.i32PadTop + a.i32PadBottom;
  const int32_t padded_w = a.i32InW + a.i32PadLeft + a.i32PadRight;
  const int32_t y = py - a.i32PadTop;
  std::fill(row + padded_w, row + pitch, 0.0f);
  if (py >= padded_h) {
    std::fill(row, row + padded_w, 0.0f);
  } else if (y < 0 || y >= a.i32InH) {
    std::fill(row, row + padded_w, a.fPadValue);
  } else {
    std::fill(row, row + a.i32PadLeft, a.fPadValue);
    std::memcpy(row + a.i32PadLeft, plane + static_cast<ptrdiff_t>(y) * a.i32InW,
                sizeof(float) * static_cast<size_t>(a.i32InW));
    std::fill(row + a.i32PadLeft + a.i32InW, row + padded_w, a.fPadValue);
  }
}

// Padded rows y0 .. y0 + shape.rows - 1 of every input channel, split by phase, through `row`.
void CopyPaddedRows(const orvnn::ConvCacheArgs_FL& a, int32_t y0, const CopyShape& shape,
                    float* row, float* copy) {
  const D d;
  for (int32_t ci = 0; ci < a.i32InC; ++ci) {
    const float* plane = a.pfIn + static_cast<ptrdiff_t>(ci) * a.i32InPlane;
    for (int32_t i = 0; i < shape.rows; ++i) {
      PaddedRow(a, plane, y0 + i, shape.Pitch(), row);
      float* to = copy + ci * shape.Plane() + static_cast<ptrdiff_t>(i) * shape.Pitch();
      for (int32_t t = 0; t < shape.phase; t += kLanes) {
        V p0, p1, p2, p3;
        hn::LoadInterleaved4(d, row + 4 * t, p0, p1, p2, p3);
        hn::StoreU(p0, d, to + t);
        hn::StoreU(p1, d, to + shape.phase + t);
        hn::StoreU(p2, d, to + 2 * shape.phase + t);
        hn::StoreU(p3, d, to + 3 * shape.phase + t);
      }
    }
  }
}

// B^T d of one window row or column: d0 .. d5 to r0 .. r5.
HWY_INLINE void InputTransform(const V (&d)[kW], V (&r)[kW]) {
  const D df;
  const V two = hn::Set(df, 2.0f), four = hn::Set(df, 4.0f), five = hn::Set(df, 5.0f);
  const V t1 = hn::NegMulAdd(four, d[2], d[4]), t2 = hn::NegMulAdd(four, d[1], d[3]);
  const V t3 = hn::Sub(d[4], d[2]), t4 = hn::Mul(two, hn::Sub(d[3], d[1]));
  r[0] = hn::MulAdd(four, d[0], hn::NegMulAdd(five, d[2], d[4]));
  r[1] = hn::Add(t1, t2);
  r[2] = hn::Sub(t1, t2);
  r[3] = hn::Add(t3, t4);
  r[4] = hn::Sub(t3, t4);
  r[5] = hn::MulAdd(four, d[1], hn::NegMulAdd(five, d[3], d[5]));
}

// A^T m of one product row or column: m0 .. m5 to y0 .. y3.
HWY_INLINE void OutputTransform(const V (&m)[kW], V (&y)[kT]) {
  const D df;
  const V a = hn::Add(m[1], m[2]), b = hn::Sub(m[1], m[2]);
  const V c = hn::Add(m[3], m[4]), e = hn::Sub(m[3], m[4]);
  y[0] = hn::Add(hn::Add(m[0], a), c);
  y[1] = hn::MulAdd(hn::Set(df, 2.0f), e, b);
  y[2] = hn::MulAdd(hn::Set(df, 4.0f), c, a);
  y[3] = hn::Add(hn::MulAdd(hn::Set(df, 8.0f), e, b), m[5]);
}

struct Block {
  const float* copy;  // window row 0 of the block's first tile, input channel 0
  CopyShape shape;
};

// V[p][ci][tile] of the block's tiles.
void TransformInputs(const Block& b, int32_t cin, float* v) {
  const D d;
  for (int32_t ci = 0; ci < cin; ++ci) {
    for (int32_t q = 0; q < kBlockVectors; ++q) {
      const float* window = b.copy + ci * b.shape.Plane() + q * kLanes;
      V h[kW][kW];  // rows transformed: h[row][position across]
#pragma GCC unroll 6
      for (int32_t i = 0; i < kW; ++i) {
        const float* at = window + static_cast<ptrdiff_t>(i) * b.shape.Pitch();
        V row[kW];
#pragma GCC unroll 6
        for (int32_t j = 0; j < kW; ++j)
          row[j] = hn::LoadU(d, at + (j % 4) * b.shape.phase + j / 4);
        InputTransform(row, h[i]);
      }
#pragma GCC unroll 6
      for (int32_t j = 0; j < kW; ++j) {
        V column[kW], r[kW];
#pragma GCC unroll 6
        for (int32_t i = 0; i < kW; ++i) column[i] = h[i][j];
        InputTransform(column, r);
#pragma GCC unroll 6
        for (int32_t i = 0; i < kW; ++i) {
          float* to =
              v + (static_cast<ptrdiff_t>(i * kW + j) * PositionStride(cin) + ci) * kBlockTiles;
          hn::StoreU(r[i], d, to + q * kLanes);
        }
      }
    }
  }
}

// M[p][k][tile] of group g's four output channels: the products summed over the input
// channels in their order.
void MultiplyGroup(const WinogradWeights& w, int32_t g, const float* v, float* m) {
  const D d;
  for (int32_t p = 0; p < kP; ++p) {
    const float* u = w.At(p, g);
    const float* vp = v + static_cast<ptrdiff_t>(p) * PositionStride(w.cin) * kBlockTiles;
    V acc[kG][kBlockVectors];
#pragma GCC unroll 4
    for (int32_t k = 0; k < kG; ++k)
#pragma GCC unroll 4
      for (int32_t q = 0; q < kBlockVectors; ++q) acc[k][q] = hn::Zero(d);
    orvnn::AddBroadcastProducts<kG, kBlockVectors>(d, vp, kBlockTiles, u, w.cin, acc);
#pragma GCC unroll 4
    for (int32_t k = 0; k < kG; ++k)
#pragma GCC unroll 4
      for (int32_t q = 0; q < kBlockVectors; ++q)
        hn::StoreU(acc[k][q], d,
                   m + (static_cast<ptrdiff_t>(p) * kG + k) * kBlockTiles + q * kLanes);
  }
}

// Where a block's outputs go: output channel 0 at the block's first tile, the rows and columns
// of the slice that are stored.
struct Outputs {
  float* at;
  ptrdiff_t plane;
  int32_t pitch, rows, cols;  // rows and columns from the block's corner
};

// Outputs of the group's channels first .. first + count - 1 from M, with bias and activation.
// The records come by value, so that the stores cannot change them.
void WriteGroup(const Outputs o, const orvnn::ConvEpilogue e, int32_t first, int32_t count,
                const float* m) {
  const D d;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t oc = first + k;
    const V bias = hn::Set(d, e.Bias(oc));
    float* plane = o.at + oc * o.plane;
    for (int32_t q = 0; q < kBlockVectors; ++q) {
      const int32_t x0 = q * kLanes * kT;
      if (x0 >= o.cols) break;
      V t[kT][kW];  // columns transformed: t[out row][position across]
#pragma GCC unroll 6
      for (int32_t j = 0; j < kW; ++j) {
        V column[kW], y[kT];
#pragma GCC unroll 6
        for (int32_t i = 0; i < kW; ++i)
          column[i] = hn::LoadU(
              d, m + (static_cast<ptrdiff_t>(i * kW + j) * kG + k) * kBlockTiles + q * kLanes);
        OutputTransform(column, y);
#pragma GCC unroll 4
        for (int32_t r = 0; r < kT; ++r) t[r][j] = y[r];
      }
#pragma GCC unroll 4
      for (int32_t r = 0; r < kT; ++r) {
        if (r >= o.rows) break;
        V y[kT];
        OutputTransform(t[r], y);
#pragma GCC unroll 4
        for (int32_t x = 0; x < kT; ++x) y[x] = orvnn::ApplyEpilogue(d, e, hn::Add(y[x], bias), oc);
        float* row = plane + static_cast<ptrdiff_t>(r) * o.pitch + x0;
        if (x0 + kLanes * kT <= o.cols) {
          hn::StoreInterleaved4(y[0], y[1], y[2], y[3], d, row);
        } else {
          HWY_ALIGN float part[kLanes * kT];
          hn::StoreInterleaved4(y[0], y[1], y[2], y[3], d, part);
          std::memcpy(row, part, sizeof(float) * static_cast<size_t>(o.cols - x0));
        }
      }
    }
  }
}

}  // namespace

bool TakesWinograd(const orvnn::CachedFloatCall& c) {
  return c.kernel == &orvnn::mf_OrvN_ConvCache_3x3S1_L36_Neon_FL && c.size == 3 && c.stride == 1 &&
         !c.depthwise && c.args.i32InC >= kLeastChannels && c.args.i32OutC >= kLeastChannels;
}

WinogradWeights TransformWeights(const orvnn::CachedFloatCall& c) {
  static constexpr double kFilter[kW][3] = {{1.0 / 4, 0, 0},
                                            {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                            {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                            {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                            {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                            {0, 0, 1}};
  const int32_t cin = c.args.i32InC, cout = c.args.i32OutC;
  WinogradWeights w{.cin = cin, .cout = cout, .groups = (cout + kG - 1) / kG, .u = {}};
  w.u.assign(static_cast<size_t>(kP) * w.groups * cin * kG, 0.0f);
  const orvnn::GroupedWeights layout = orvnn::Direct3x3Weights(cin, cout);
  for (int32_t oc = 0; oc < cout; ++oc) {
    for (int32_t ci = 0; ci < cin; ++ci) {
      double g[3][3];
      for (int32_t t = 0; t < 9; ++t)
        g[t / 3][t % 3] = c.args.pfWeight[orvnn::GroupedIndex(layout, cin, oc, ci, t)];
      for (int32_t i = 0; i < kW; ++i) {
        for (int32_t j = 0; j < kW; ++j) {
          double s = 0;
          for (int32_t a = 0; a < 3; ++a)
            for (int32_t b = 0; b < 3; ++b) s += kFilter[i][a] * g[a][b] * kFilter[j][b];
          float* group =
              w.u.data() + (static_cast<ptrdiff_t>(i * kW + j) * w.groups + oc / kG) * cin * kG;
          group[kG * ci + oc % kG] = static_cast<float>(s);
        }
      }
    }
  }
  return w;
}

const WinogradWeights* WinogradLayers::For(uint32_t layer, const orvnn::CachedFloatCall& c) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto [at, fresh] = layers_.try_emplace(layer);
  if (fresh && TakesWinograd(c))
    at->second = std::make_unique<WinogradWeights>(TransformWeights(c));
  return at->second.get();
}

size_t WinogradInputBytes(const orvnn::CachedFloatCall& c, int32_t rows) {
  return sizeof(float) * static_cast<size_t>(c.args.i32InC) *
         static_cast<size_t>(CopyShapeOf(c.args.i32OutW, rows).Plane());
}

// V, M of a group, and one padded row.
size_t WinogradWorkBytes(const orvnn::CachedFloatCall& c) {
  const size_t floats =
      static_cast<size_t>(kP) * kBlockTiles * (PositionStride(c.args.i32InC) + kG) +
      static_cast<size_t>(CopyShapeOf(c.args.i32OutW, 1).Pitch());
  return sizeof(float) * floats;
}

void RunWinogradRows(const orvnn::CachedFloatCall& c, const WinogradWeights& w, int32_t y0,
                     int32_t rows, float* input, float* work) {
  const orvnn::ConvCacheArgs_FL& a = c.args;
  const CopyShape shape = CopyShapeOf(a.i32OutW, rows);
  const orvnn::ConvEpilogue epilogue = orvnn::EpilogueOfRecord(a);
  float* v = work;
  float* m = v + static_cast<ptrdiff_t>(kP) * kBlockTiles * PositionStride(a.i32InC);
  float* row = m + static_cast<ptrdiff_t>(kP) * kBlockTiles * kG;
  CopyPaddedRows(a, y0, shape, row, input);
  for (int32_t ty = 0; ty * kT < rows; ++ty) {
    for (int32_t x = 0; x < a.i32OutW; x += kBlockTiles * kT) {
      const Block block{input + static_cast<ptrdiff_t>(ty) * kT * shape.Pitch() + x / kT, shape};
      TransformInputs(block, a.i32InC, v);
      const Outputs out{a.pfOut + static_cast<ptrdiff_t>(y0 + ty * kT) * a.i32OutW + x,
                        a.i32OutPlane, a.i32OutW, rows - ty * kT, a.i32OutW - x};
      for (int32_t g = 0; g < w.groups; ++g) {
        MultiplyGroup(w, g, v, m);
        WriteGroup(out, epilogue, kG * g, std::min(kG, w.cout - kG * g), m);
      }
    }
  }
}

}  // namespace dl::devices
