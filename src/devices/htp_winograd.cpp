// A slice of output rows goes tile row by tile row, in blocks of kBlockTiles tiles side by side,
// one tile a vector lane: the windows of every summed channel (an input channel, or one phase of
// one at stride 2) are transformed into the window's positions (V), each group of kWinogradGroup
// output channels takes its products over all summed channels position by position (M), and its
// outputs come back from M with the bias and the activation. V of a block stays in the lane's
// cache while the groups pass over it. The two strides differ only in their form: the window,
// the transforms and how the copy splits the input.
#include "devices/htp_winograd.h"

#include <hwy/cache_control.h>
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

constexpr int32_t kT = kWinogradTile, kG = kWinogradGroup;

// F(4x4, 3x3): the layer's own input, 6 x 6 windows.
struct Stride1Form {
  static constexpr int32_t kStride = 1, kTaps = 3, kWindow = 6;
  // Every position sums over every input channel, in their order.
  static constexpr int32_t Rank(int32_t, int32_t) { return 0; }
  static constexpr int32_t Phases(int32_t) { return 1; }
  // G, by rows: the taps' weights at the points 0, 1, -1, 2, -2 and infinity.
  static constexpr double kFilter[kWindow][kTaps] = {{1.0 / 4, 0, 0},
                                                     {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                                     {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                                     {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                                     {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                                     {0, 0, 1}};

  // B^T d of one window row or column: d0 .. d5 to r0 .. r5.
  static HWY_INLINE void In(const V (&d)[kWindow], V (&r)[kWindow]) {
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

  // A^T m of one product row or column: m0 .. m5 to y0 .. y3, the even and the odd outputs
  // apart.
  static HWY_INLINE void OutEven(const V (&m)[kWindow], V& y0, V& y2) {
    const D df;
    const V a = hn::Add(m[1], m[2]), c = hn::Add(m[3], m[4]);
    y0 = hn::Add(hn::Add(m[0], a), c);
    y2 = hn::MulAdd(hn::Set(df, 4.0f), c, a);
  }
  static HWY_INLINE void OutOdd(const V (&m)[kWindow], V& y1, V& y3) {
    const D df;
    const V b = hn::Sub(m[1], m[2]), e = hn::Sub(m[3], m[4]);
    y1 = hn::MulAdd(hn::Set(df, 2.0f), e, b);
    y3 = hn::Add(hn::MulAdd(hn::Set(df, 8.0f), e, b), m[5]);
  }
};

// F(4x4, 2x2) on the four phases of every input channel of a stride-2 layer: phase (pr, pc)
// holds the padded input's rows 2i + pr and columns 2j + pc, and takes the taps (2a + pr,
// 2b + pc) that lie inside the 3x3 kernel; 5 x 5 windows of a phase.
struct Stride2Form {
  static constexpr int32_t kStride = 2, kTaps = 2, kWindow = 5;
  // A position sums over the phases whose taps reach it, phase by phase (each over the input
  // channels in their order): the window's last row (column) of positions, where G's last row
  // takes only the second tap row (column), is met only by the phases of even rows (columns),
  // whose second tap row (column) lies inside the kernel; the other phases' products there
  // are 0. Rank: the place of `phase` among those of position p, -1 where it has none.
  static constexpr int32_t Rank(int32_t p, int32_t phase) {
    const bool last_row = p / kWindow == kWindow - 1, last_col = p % kWindow == kWindow - 1;
    const int32_t pr = phase / kStride, pc = phase % kStride;
    if ((last_row && pr != 0) || (last_col && pc != 0)) return -1;
    return last_row ? pc : last_col ? pr : phase;
  }
  static constexpr int32_t Phases(int32_t p) {
    return (p / kWindow == kWindow - 1 ? 1 : 2) * (p % kWindow == kWindow - 1 ? 1 : 2);
  }
  // G, by rows: the taps' weights at the points 0, 1, -1, 2 and infinity.
  static constexpr double kFilter[kWindow][kTaps] = {
      {1.0 / 2, 0}, {-1.0 / 2, -1.0 / 2}, {-1.0 / 6, 1.0 / 6}, {1.0 / 6, 1.0 / 3}, {0, 1}};

  // B^T d: d0 .. d4 to r0 .. r4.
  static HWY_INLINE void In(const V (&d)[kWindow], V (&r)[kWindow]) {
    const D df;
    const V two = hn::Set(df, 2.0f), three = hn::Set(df, 3.0f);
    const V odd = hn::Sub(d[3], d[1]);
    r[0] = hn::MulAdd(two, hn::Sub(d[0], d[2]), odd);
    r[1] = hn::NegMulAdd(two, d[1], hn::Sub(d[3], d[2]));
    r[2] = hn::MulAdd(two, d[1], hn::NegMulAdd(three, d[2], d[3]));
    r[3] = odd;
    r[4] = hn::NegMulAdd(two, odd, hn::Sub(d[4], d[2]));
  }

  // A^T m: m0 .. m4 to y0 .. y3, the even and the odd outputs apart.
  static HWY_INLINE void OutEven(const V (&m)[kWindow], V& y0, V& y2) {
    const D df;
    const V a = hn::Add(m[1], m[2]);
    y0 = hn::Add(hn::Add(m[0], a), m[3]);
    y2 = hn::MulAdd(hn::Set(df, 4.0f), m[3], a);
  }
  static HWY_INLINE void OutOdd(const V (&m)[kWindow], V& y1, V& y3) {
    const D df;
    const V b = hn::Sub(m[1], m[2]);
    y1 = hn::MulAdd(hn::Set(df, 2.0f), m[3], b);
    y3 = hn::Add(hn::MulAdd(hn::Set(df, 8.0f), m[3], b), m[4]);
  }
};

template <class Form>
HWY_INLINE void TransformOutputs(const V (&m)[Form::kWindow], V (&y)[kT]) {
  Form::OutEven(m, y[0], y[2]);
  Form::OutOdd(m, y[1], y[3]);
}

template <class Form>
constexpr int32_t kPositions = Form::kWindow* Form::kWindow;
template <class Form>
constexpr int32_t kPhases = Form::kStride* Form::kStride;

// Summed channels between two positions of V: an odd count, so that a window's positions of
// one channel, a cache line each, fall into different cache sets.
constexpr int32_t PositionStride(int32_t sums) { return sums | 1; }

// A slice's copy of the padded input rows it reads, for every summed channel (an input channel,
// or one phase of one), every row split by column phase: column 4t + b at phase b, index t, so
// that column b of the windows of side-by-side tiles is one run (phase b % 4 from index
// t + b / 4). A phase holds every block of the last tile row and one float more, rounded up to
// whole vectors.
struct CopyShape {
  int32_t phase, rows;
  int32_t Pitch() const { return 4 * phase; }
  ptrdiff_t Plane() const { return static_cast<ptrdiff_t>(rows) * Pitch(); }
};

template <class Form>
CopyShape CopyShapeOf(int32_t out_w, int32_t rows) {
  const int32_t tiles = (out_w + kT - 1) / kT;
  const int32_t blocks = (tiles + kBlockTiles - 1) / kBlockTiles;
  const int32_t phase = (blocks * kBlockTiles + 1 + kLanes - 1) / kLanes * kLanes;
  return {phase, (rows + kT - 1) / kT * kT + Form::kWindow - kT};
}

// Row py of the padded input: its border (the pad value), its columns from the input, and
// everything past the padded input (read only for outputs that are not stored, or by taps of
// weight 0) 0.
class PaddedRow {
 public:
  PaddedRow(const orvnn::ConvCacheArgs_FL& a, const float* plane, int32_t py)
      : left_(a.i32PadLeft), width_(a.i32InW), padded_w_(a.i32PadLeft + a.i32InW + a.i32PadRight) {
    const int32_t y = py - a.i32PadTop;
    if (py < a.i32InH + a.i32PadTop + a.i32PadBottom) pad_ = a.fPadValue;
    if (y >= 0 && y < a.i32InH) from_ = plane + static_cast<ptrdiff_t>(y) * a.i32InW;
  }

  // Padded columns x .. x + n - 1: in the input row itself where they lie inside it, else
  // written out into `scratch`.
  const float* Columns(int32_t x, int32_t n, float* scratch) const {
    const int32_t end = x + n;
    if (from_ != nullptr && x >= left_ && end <= left_ + width_) return from_ + (x - left_);
    // The runs of the left border, the input, the right border and what lies past them.
    const int32_t in0 = std::clamp(left_, x, end);
    const int32_t in1 = from_ != nullptr ? std::clamp(left_ + width_, x, end) : in0;
    const int32_t past = std::clamp(padded_w_, x, end);
    std::fill(scratch, scratch + (in0 - x), pad_);
    if (in1 > in0) {
      std::memcpy(scratch + (in0 - x), from_ + (in0 - left_),
                  sizeof(float) * static_cast<size_t>(in1 - in0));
    }
    std::fill(scratch + (in1 - x), scratch + (past - x), pad_);
    std::fill(scratch + (past - x), scratch + n, 0.0f);
    return scratch;
  }

 private:
  const float* from_ = nullptr;  // the input row, null for a border row
  float pad_ = 0.0f;             // 0 for a row past the padded input
  int32_t left_, width_, padded_w_;
};

// Padded columns 8t .. 8t + 63 of a row at stride 2 with eight lanes, as an 8 x 8 transpose:
// column 8t + r goes to stride phase r % 2, column phase r / 2, index t (three rounds of
// shuffles, where two interleaved loads of four take more).
HWY_INLINE void Transpose8Store(const float* from, float* even, float* odd, int32_t phase,
                                int32_t t) {
  const D d;
  const hn::Repartition<double, D> dd;
  V r[8];
#pragma GCC unroll 8
  for (int32_t k = 0; k < 8; ++k) r[k] = hn::LoadU(d, from + 8 * k);
  // Pairs of rows interleaved within each 128-bit half, then pairs of pairs.
  V u[8];
#pragma GCC unroll 2
  for (int32_t h = 0; h < 2; ++h) {
    const V* q = r + 4 * h;
    const auto t0 = hn::BitCast(dd, hn::InterleaveLower(d, q[0], q[1]));
    const auto t1 = hn::BitCast(dd, hn::InterleaveUpper(d, q[0], q[1]));
    const auto t2 = hn::BitCast(dd, hn::InterleaveLower(d, q[2], q[3]));
    const auto t3 = hn::BitCast(dd, hn::InterleaveUpper(d, q[2], q[3]));
    u[4 * h + 0] = hn::BitCast(d, hn::InterleaveLower(dd, t0, t2));  // columns 0 and 4
    u[4 * h + 1] = hn::BitCast(d, hn::InterleaveUpper(dd, t0, t2));  // 1 and 5
    u[4 * h + 2] = hn::BitCast(d, hn::InterleaveLower(dd, t1, t3));  // 2 and 6
    u[4 * h + 3] = hn::BitCast(d, hn::InterleaveUpper(dd, t1, t3));  // 3 and 7
  }
#pragma GCC unroll 4
  for (int32_t c = 0; c < 4; ++c) {
    float* lo = (c % 2 == 0 ? even : odd) + (c / 2) * phase + t;      // column c
    float* hi = (c % 2 == 0 ? even : odd) + (c / 2 + 2) * phase + t;  // column c + 4
    hn::StoreU(hn::ConcatLowerLower(d, u[4 + c], u[c]), d, lo);
    hn::StoreU(hn::ConcatUpperUpper(d, u[4 + c], u[c]), d, hi);
  }
}

// Phase rows y0 .. y0 + shape.rows - 1 of every summed channel, split by column phase, straight
// from the input rows: summed channel (ci * stride + pr) * stride + pc. The vectors of the copy
// at index t take the padded columns from 4 stride t on, one load interleaved by four a stride:
// at stride 1 column 4t + b is column phase b; at stride 2 column 8t + 4h + m (h 0 or 1, m 0 to
// 3) is stride phase m % 2 and column phase 2h + m / 2, and comes from the even (h = 0) or odd
// (h = 1) lanes of quarter m of the two loads. With eight lanes an 8 x 8 transpose of the
// 64 columns does the same. Rows are read in the input's order, a stream that the machine's
// prefetch follows; the copy asks for the input kPrefetchAhead floats ahead as well, which the
// machine's prefetch alone does not keep up with.
constexpr int32_t kPrefetchAhead = 512;
constexpr int32_t kLineFloats = 64 / sizeof(float);  // floats of a cache line

template <class Form>
void CopyPaddedRows(const orvnn::ConvCacheArgs_FL& a, int32_t y0, const CopyShape& shape,
                    float* copy) {
  constexpr int32_t s = Form::kStride;
  static_assert(s == 1 || s == 2);
  constexpr int32_t kSpan = 4 * s * kLanes;  // padded columns a vector of the copy takes
  const D d;
  HWY_ALIGN float scratch[kSpan];
  const int32_t pitch = shape.Pitch();
  for (int32_t ci = 0; ci < a.i32InC; ++ci) {
    const float* plane = a.pfIn + static_cast<ptrdiff_t>(ci) * a.i32InPlane;
    for (int32_t i = 0; i < shape.rows; ++i) {
      for (int32_t pr = 0; pr < s; ++pr) {
        const PaddedRow row(a, plane, s * (y0 + i) + pr);
        float* to = copy + (ci * s + pr) * s * shape.Plane() + static_cast<ptrdiff_t>(i) * pitch;
        for (int32_t t = 0; t < shape.phase; t += kLanes) {
          const float* from = row.Columns(kSpan * (t / kLanes), kSpan, scratch);
          if (from != scratch) {
#pragma GCC unroll 4
            for (int32_t line = 0; line < kSpan; line += kLineFloats)
              hwy::Prefetch(from + kPrefetchAhead + line);
          }
          if constexpr (s == 2 && kLanes == 8) {
            Transpose8Store(from, to, to + shape.Plane(), shape.phase, t);
          } else {
            V p0, p1, p2, p3;
            hn::LoadInterleaved4(d, from, p0, p1, p2, p3);
            if constexpr (s == 1) {
              hn::StoreU(p0, d, to + t);
              hn::StoreU(p1, d, to + shape.phase + t);
              hn::StoreU(p2, d, to + 2 * shape.phase + t);
              hn::StoreU(p3, d, to + 3 * shape.phase + t);
            } else {
              V q0, q1, q2, q3;
              hn::LoadInterleaved4(d, from + 4 * kLanes, q0, q1, q2, q3);
              float* even = to;                 // stride phase 0
              float* odd = to + shape.Plane();  // stride phase 1
              hn::StoreU(hn::ConcatEven(d, q0, p0), d, even + t);
              hn::StoreU(hn::ConcatEven(d, q1, p1), d, odd + t);
              hn::StoreU(hn::ConcatEven(d, q2, p2), d, even + shape.phase + t);
              hn::StoreU(hn::ConcatEven(d, q3, p3), d, odd + shape.phase + t);
              hn::StoreU(hn::ConcatOdd(d, q0, p0), d, even + 2 * shape.phase + t);
              hn::StoreU(hn::ConcatOdd(d, q1, p1), d, odd + 2 * shape.phase + t);
              hn::StoreU(hn::ConcatOdd(d, q2, p2), d, even + 3 * shape.phase + t);
              hn::StoreU(hn::ConcatOdd(d, q3, p3), d, odd + 3 * shape.phase + t);
            }
          }
        }
      }
    }
  }
}

struct Block {
  const float* copy;  // window row 0 of the block's first tile, summed channel 0
  CopyShape shape;
};

// V[p][channel][tile] of the block's tiles, each position's channels in the order of its
// sums (Form::Rank). kCin, unless 0, is the input count known when compiled.
template <class Form, int32_t kCin = 0>
void TransformInputs(const Block& b, int32_t cin_any, float* v) {
  constexpr int32_t kW = Form::kWindow;
  const D d;
  const int32_t cin = kCin != 0 ? kCin : cin_any;
  const int32_t stride = PositionStride(cin * kPhases<Form>);
  for (int32_t ci = 0; ci < cin; ++ci) {
#pragma GCC unroll 4
    for (int32_t phase = 0; phase < kPhases<Form>; ++phase) {
      for (int32_t q = 0; q < kBlockVectors; ++q) {
        const float* window = b.copy + (ci * kPhases<Form> + phase) * b.shape.Plane() + q * kLanes;
        V h[kW][kW];  // rows transformed: h[row][position across]
#pragma GCC unroll 6
        for (int32_t i = 0; i < kW; ++i) {
          const float* at = window + static_cast<ptrdiff_t>(i) * b.shape.Pitch();
          V row[kW];
#pragma GCC unroll 6
          for (int32_t j = 0; j < kW; ++j)
            row[j] = hn::LoadU(d, at + (j % 4) * b.shape.phase + j / 4);
          Form::In(row, h[i]);
        }
#pragma GCC unroll 6
        for (int32_t j = 0; j < kW; ++j) {
          V column[kW], r[kW];
#pragma GCC unroll 6
          for (int32_t i = 0; i < kW; ++i) column[i] = h[i][j];
          Form::In(column, r);
#pragma GCC unroll 6
          for (int32_t i = 0; i < kW; ++i) {
            const int32_t rank = Form::Rank(i * kW + j, phase);
            if (rank < 0) continue;
            float* to =
                v + (static_cast<ptrdiff_t>(i * kW + j) * stride + rank * cin + ci) * kBlockTiles;
            hn::StoreU(r[i], d, to + q * kLanes);
          }
        }
      }
    }
  }
}

// With the network's input counts known when compiled, the addresses of a window's positions
// in V are constants.
template <class Form>
void TransformInputsOf(const Block& b, int32_t cin, float* v) {
  switch (cin) {
    case 16:
      return TransformInputs<Form, 16>(b, cin, v);
    case 32:
      return TransformInputs<Form, 32>(b, cin, v);
    case 64:
      return TransformInputs<Form, 64>(b, cin, v);
    case 96:
      return TransformInputs<Form, 96>(b, cin, v);
    default:
      return TransformInputs<Form>(b, cin, v);
  }
}

// M[p][k][tile] of group g's four output channels: the products summed over the position's
// channels in their order.
template <class Form>
void MultiplyGroup(const WinogradWeights& w, int32_t g, const float* v, float* m) {
  const D d;
  for (int32_t p = 0; p < kPositions<Form>; ++p) {
    const float* u = w.At(p, g);
    const float* vp = v + static_cast<ptrdiff_t>(p) * PositionStride(w.sums) * kBlockTiles;
    V acc[kG][kBlockVectors];
#pragma GCC unroll 4
    for (int32_t k = 0; k < kG; ++k)
#pragma GCC unroll 4
      for (int32_t q = 0; q < kBlockVectors; ++q) acc[k][q] = hn::Zero(d);
    orvnn::AddBroadcastProducts<kG, kBlockVectors>(d, vp, kBlockTiles, u,
                                                   w.sums / kPhases<Form> * Form::Phases(p), acc);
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
// The column transforms go in two passes, the even output rows and then the odd, so that the
// rows in flight fit in the vector registers (all four rows at once spill); each output is
// computed exactly as in one pass. The records come by value, so that the stores cannot
// change them.
template <class Form>
void WriteGroup(const Outputs o, const orvnn::ConvEpilogue e, int32_t first, int32_t count,
                const float* m) {
  constexpr int32_t kW = Form::kWindow;
  const D d;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t oc = first + k;
    const V bias = hn::Set(d, e.Bias(oc));
    float* plane = o.at + oc * o.plane;
    for (int32_t q = 0; q < kBlockVectors; ++q) {
      const int32_t x0 = q * kLanes * kT;
      if (x0 >= o.cols) break;
      const float* mk = m + k * kBlockTiles + q * kLanes;  // position 0 of the channel's tiles
#pragma GCC unroll 2
      for (int32_t odd = 0; odd < 2; ++odd) {
        V t[2][kW];  // columns transformed: out rows odd and odd + 2, position across
#pragma GCC unroll 6
        for (int32_t j = 0; j < kW; ++j) {
          V column[kW];
#pragma GCC unroll 6
          for (int32_t i = 0; i < kW; ++i)
            column[i] = hn::LoadU(d, mk + static_cast<ptrdiff_t>(i * kW + j) * kG * kBlockTiles);
          if (odd == 0) {
            Form::OutEven(column, t[0][j], t[1][j]);
          } else {
            Form::OutOdd(column, t[0][j], t[1][j]);
          }
        }
#pragma GCC unroll 2
        for (int32_t h = 0; h < 2; ++h) {
          const int32_t r = odd + 2 * h;
          if (r >= o.rows) break;
          V y[kT];
          TransformOutputs<Form>(t[h], y);
#pragma GCC unroll 4
          for (int32_t x = 0; x < kT; ++x)
            y[x] = orvnn::ApplyEpilogue(d, e, hn::Add(y[x], bias), oc);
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
}

template <class Form>
WinogradWeights TransformWeightsOf(const orvnn::CachedFloatCall& c) {
  constexpr int32_t s = Form::kStride, kW = Form::kWindow, kR = Form::kTaps;
  const int32_t cin = c.args.i32InC, cout = c.args.i32OutC;
  WinogradWeights w{.stride = s,
                    .sums = cin * kPhases<Form>,
                    .cout = cout,
                    .groups = (cout + kG - 1) / kG,
                    .u = {}};
  w.u.assign(static_cast<size_t>(kPositions<Form>) * w.groups * w.sums * kG, 0.0f);
  const orvnn::GroupedWeights layout = orvnn::Direct3x3Weights(cin, cout);
  for (int32_t oc = 0; oc < cout; ++oc) {
    for (int32_t ci = 0; ci < cin; ++ci) {
      for (int32_t phase = 0; phase < kPhases<Form>; ++phase) {
        const int32_t pr = phase / s, pc = phase % s;
        double g[kR][kR];
        for (int32_t a = 0; a < kR; ++a) {
          for (int32_t b = 0; b < kR; ++b) {
            const int32_t ky = s * a + pr, kx = s * b + pc;
            g[a][b] = ky < 3 && kx < 3
                          ? c.args.pfWeight[orvnn::GroupedIndex(layout, cin, oc, ci, 3 * ky + kx)]
                          : 0.0;
          }
        }
        for (int32_t i = 0; i < kW; ++i) {
          for (int32_t j = 0; j < kW; ++j) {
            const int32_t rank = Form::Rank(i * kW + j, phase);
            if (rank < 0) continue;  // the product is 0
            const int32_t sum = rank * cin + ci;
            double u = 0;
            for (int32_t a = 0; a < kR; ++a)
              for (int32_t b = 0; b < kR; ++b)
                u += Form::kFilter[i][a] * g[a][b] * Form::kFilter[j][b];
            float* group = w.u.data() +
                           (static_cast<ptrdiff_t>(i * kW + j) * w.groups + oc / kG) * w.sums * kG;
            group[kG * sum + oc % kG] = static_cast<float>(u);
          }
        }
      }
    }
  }
  return w;
}

template <class Form>
size_t InputBytes(const orvnn::CachedFloatCall& c, int32_t rows) {
  return sizeof(float) * static_cast<size_t>(c.args.i32InC * kPhases<Form>) *
         static_cast<size_t>(CopyShapeOf<Form>(c.args.i32OutW, rows).Plane());
}

// V and M of a group.
template <class Form>
size_t WorkBytes(const orvnn::CachedFloatCall& c) {
  return sizeof(float) * static_cast<size_t>(kPositions<Form>) * kBlockTiles *
         static_cast<size_t>(PositionStride(c.args.i32InC * kPhases<Form>) + kG);
}

template <class Form>
void RunRows(const orvnn::CachedFloatCall& c, const WinogradWeights& w, int32_t y0, int32_t rows,
             float* input, float* work) {
  const orvnn::ConvCacheArgs_FL& a = c.args;
  const CopyShape shape = CopyShapeOf<Form>(a.i32OutW, rows);
  const orvnn::ConvEpilogue epilogue = orvnn::EpilogueOfRecord(a);
  float* v = work;
  float* m = v + static_cast<ptrdiff_t>(kPositions<Form>) * kBlockTiles * PositionStride(w.sums);
  CopyPaddedRows<Form>(a, y0, shape, input);
  for (int32_t ty = 0; ty * kT < rows; ++ty) {
    for (int32_t x = 0; x < a.i32OutW; x += kBlockTiles * kT) {
      const Block block{input + static_cast<ptrdiff_t>(ty) * kT * shape.Pitch() + x / kT, shape};
      TransformInputsOf<Form>(block, a.i32InC, v);
      const Outputs out{a.pfOut + static_cast<ptrdiff_t>(y0 + ty * kT) * a.i32OutW + x,
                        a.i32OutPlane, a.i32OutW, rows - ty * kT, a.i32OutW - x};
      for (int32_t g = 0; g < w.groups; ++g) {
        MultiplyGroup<Form>(w, g, v, m);
        WriteGroup<Form>(out, epilogue, kG * g, std::min(kG, w.cout - kG * g), m);
      }
    }
  }
}

bool IsStride2(const orvnn::CachedFloatCall& c) { return c.stride == 2; }

}  // namespace

bool TakesWinograd(const orvnn::CachedFloatCall& c) {
  const bool stride1 = c.kernel == &orvnn::mf_OrvN_ConvCache_3x3S1_L36_Neon_FL && c.stride == 1;
  const bool stride2 = c.kernel == &orvnn::mf_OrvN_ConvCache_3x3S2_Neon_FL && c.stride == 2;
  return (stride1 || stride2) && c.size == 3 && !c.depthwise && c.args.i32InC >= kLeastChannels &&
         c.args.i32OutC >= kLeastChannels;
}

WinogradWeights TransformWeights(const orvnn::CachedFloatCall& c) {
  return IsStride2(c) ? TransformWeightsOf<Stride2Form>(c) : TransformWeightsOf<Stride1Form>(c);
}

const WinogradWeights* WinogradLayers::For(uint32_t layer, const orvnn::CachedFloatCall& c) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto [at, fresh] = layers_.try_emplace(layer);
  if (fresh && TakesWinograd(c))
    at->second = std::make_unique<WinogradWeights>(TransformWeights(c));
  return at->second.get();
}

size_t WinogradInputBytes(const orvnn::CachedFloatCall& c, int32_t rows) {
  return IsStride2(c) ? InputBytes<Stride2Form>(c, rows) : InputBytes<Stride1Form>(c, rows);
}

size_t WinogradWorkBytes(const orvnn::CachedFloatCall& c) {
  return IsStride2(c) ? WorkBytes<Stride2Form>(c) : WorkBytes<Stride1Form>(c);
}

void RunWinogradRows(const orvnn::CachedFloatCall& c, const WinogradWeights& w, int32_t y0,
                     int32_t rows, float* input, float* work) {
  if (w.stride == 2) {
    RunRows<Stride2Form>(c, w, y0, rows, input, work);
  } else {
    RunRows<Stride1Form>(c, w, y0, rows, input, work);
  }
}

}  // namespace dl::devices
