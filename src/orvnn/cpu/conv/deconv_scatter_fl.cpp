// The float deconvolution kernels of strides 2, 4 and 8: each walks the input and adds every
// input pixel, times the kernel, into the k x k window of the full result that moves by the
// stride. Vectors hold four input pixels; the outputs of a kernel row are de-interleaved by the
// stride, so that output column s x + c of the four pixels is one vector. Columns past a pixel's
// step (the 3x3 and 4x4 stride-2 kernels) land on the next pixel's columns: their products move
// up one lane, and the last lane is carried to the next group of pixels.
//
// The order of the sums is part of the result: every plane starts at its bias, input channels
// go in pairs (the odd last one alone), a pair's two products join each output lane by lane
// with fused multiply-adds, and pixels past the last whole vector, and the lone channels of the
// stride-2 kernels, go one at a time with each product rounded before its addition.
//
// Where the windows do not overlap (stride = kernel size) each output takes one input pixel a
// channel, so its sum is a chain over the input channels alone; these kernels add each pair of
// input channels into the planes in turn. (The tensor processor's stand-in runs the 2x2 layers
// of its networks on register tiles of its own, with the same chains.)
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "orvnn/cpu/conv/border.h"
#include "orvnn/cpu/conv/deconv_bank.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::CappedTag<float, 4>;
using V = hn::Vec<D>;
constexpr int kLanes = 4;

struct ScatterShape {
  int k, s;
  bool output_pairs;    // two output channels a pass; fused only in their pair-by-pair steps
  bool single_vectors;  // a lone input channel takes the vector steps too
  bool single_fused;    // ... with fused multiply-adds
};

// Adds the product of v and w to acc, fused or rounded first.
template <bool kFused, class VT>
HWY_INLINE VT Madd(VT v, VT w, VT acc) {
  if constexpr (kFused) return hn::MulAdd(v, w, acc);
  return hn::Add(acc, hn::Mul(v, w));
}

// The 3x3 and 4x4 stride-2 kernels. A scatter of a channel pair adds, to each output of a group
// of four pixels, the pair's fused products of its own pixel, then the pair's columns 2 (and 3)
// of the pixel before, summed apart; the group's first output got those of the pixel before
// (the previous group's last) already before its own. Kept in registers over every input
// channel, a tile of one output row and a group of four pixels does the same additions in the
// same order; a vector of eight lanes holds two such groups. A lone input channel goes pixel by
// pixel, each product rounded.
template <ScatterShape S>
struct Overlapped {
  static constexpr int kOverlap = S.k - S.s;  // columns a pixel reaches into the next one's step
  static_assert(S.s == 2 && (kOverlap == 1 || kOverlap == 2) && !S.single_vectors);
  static constexpr int kTile = 4;  // output channels of a register tile

  static float Tap(const DeConvKernelArgs_FL& a, int32_t o, int32_t i, int r, int t) {
    return a.pfWeight[((size_t(o) * a.iInpChnl + i) * S.k + r) * S.k + t];
  }
  static const float* In(const DeConvKernelArgs_FL& a, int32_t i, int32_t y) {
    return a.pfInpData + size_t(i) * a.iInpPlaneStride + size_t(y) * a.iInpWidth;
  }

  // The input rows that reach output row R, with their kernel rows, in ascending input row.
  struct Rows {
    int n = 0;
    int32_t y[2];
    int r[2];
  };
  static Rows RowsOf(const DeConvKernelArgs_FL& a, int32_t row) {
    Rows rows;
    for (int r = S.k - 1; r >= 0; --r) {
      const int32_t d = row - r;
      if (d < 0 || d % S.s != 0 || d / S.s >= a.iInpHeight) continue;
      rows.y[rows.n] = d / S.s;
      rows.r[rows.n] = r;
      ++rows.n;
    }
    return rows;
  }

  // Output channels o .. o + C - 1 at columns 2x .. of output row `row`, for the groups of four
  // pixels in a vector of `d` (x a multiple of four; every group ends before the vectors' end).
  // Each group's first lane takes the carry of the pixel before it first, as after the store of
  // the group before.
  template <int C, class DT>
  static HWY_INLINE void Tile(DT d, const DeConvKernelArgs_FL& a, int32_t o, int32_t row,
                              const Rows& rows, int32_t x) {
    using VT = hn::Vec<DT>;
    constexpr size_t kMax = hn::MaxLanes(DT());
    const size_t lanes = hn::Lanes(d);
    const hn::RebindToSigned<DT> di;
    const auto group_first =
        hn::RebindMask(d, hn::Eq(hn::And(hn::Iota(di, 0), hn::Set(di, kLanes - 1)), hn::Zero(di)));
    // The pixel at x has nothing before it when x is 0.
    const auto carried = x > 0 ? group_first : hn::AndNot(hn::FirstN(d, 1), group_first);
    VT acc[C][2];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
      acc[c][0] = acc[c][1] = hn::Set(d, a.pfBias != nullptr ? a.pfBias[o + c] : 0.0f);
    alignas(64) float shifted[2][kMax] = {};
    for (int32_t i = 0; i + 2 <= a.iInpChnl; i += 2)
      for (int n = 0; n < rows.n; ++n) {
        const int r = rows.r[n];
        const float* in0 = In(a, i, rows.y[n]);
        const float* in1 = In(a, i + 1, rows.y[n]);
        const VT v0 = hn::LoadU(d, in0 + x), v1 = hn::LoadU(d, in1 + x);
        // The pixels before: x - 1 ...
        VT p0, p1;
        if (x > 0) {
          p0 = hn::LoadU(d, in0 + x - 1);
          p1 = hn::LoadU(d, in1 + x - 1);
        } else {
          for (size_t l = 1; l < lanes; ++l) shifted[0][l] = in0[l - 1], shifted[1][l] = in1[l - 1];
          p0 = hn::Load(d, shifted[0]);
          p1 = hn::Load(d, shifted[1]);
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 8
          for (int col = 0; col < 2; ++col) {
            VT e = acc[c][col];
            const bool overlaps = col < kOverlap;
            VT t = hn::Zero(d);
            if (overlaps) {
              t = hn::Mul(p0, hn::Set(d, Tap(a, o + c, i, r, 2 + col)));
              t = hn::MulAdd(p1, hn::Set(d, Tap(a, o + c, i + 1, r, 2 + col)), t);
              e = hn::IfThenElse(carried, hn::Add(e, t), e);
            }
            e = hn::MulAdd(v0, hn::Set(d, Tap(a, o + c, i, r, col)), e);
            e = hn::MulAdd(v1, hn::Set(d, Tap(a, o + c, i + 1, r, col)), e);
            if (overlaps) e = hn::Add(e, hn::IfThenZeroElse(group_first, t));
            acc[c][col] = e;
          }
      }
    if (a.iInpChnl % 2 != 0) {
      const int32_t i = a.iInpChnl - 1;
      alignas(64) float values[C][2][kMax];
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c)
#pragma GCC unroll 8
        for (int col = 0; col < 2; ++col) hn::Store(acc[c][col], d, values[c][col]);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c)
        for (size_t j = 0; j < lanes; ++j)
#pragma GCC unroll 8
          for (int col = 0; col < 2; ++col)
            values[c][col][j] =
                LoneChannel(a, o + c, i, rows, 2 * (x + int32_t(j)) + col, values[c][col][j]);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c)
#pragma GCC unroll 8
        for (int col = 0; col < 2; ++col) acc[c][col] = hn::Load(d, values[c][col]);
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
      hn::StoreInterleaved2(
          acc[c][0], acc[c][1], d,
          a.pfOutData + size_t(o + c) * a.iOutPlaneStride + size_t(row) * a.iOutWidth + 2 * x);
  }

  // A lone channel's additions to output column `col`: the pixel before, then its own.
  static float LoneChannel(const DeConvKernelArgs_FL& a, int32_t o, int32_t i, const Rows& rows,
                           int32_t col, float e) {
    for (int n = 0; n < rows.n; ++n) {
      const float* in = In(a, i, rows.y[n]);
      for (int32_t m = col / S.s - 1; m <= col / S.s; ++m) {
        const int t = col - S.s * m;
        if (m < 0 || m >= a.iInpWidth || t >= S.k) continue;
        const float product = in[m] * Tap(a, o, i, rows.r[n], t);
        e = e + product;
      }
    }
    return e;
  }

  // Output column `col` past the vectors: for every pair, the pixel before and the column's own
  // pixel, each product rounded, except that the last vector pixel's overlap comes as its sum.
  static float Column(const DeConvKernelArgs_FL& a, int32_t o, const Rows& rows, int32_t col,
                      int32_t vector_end) {
    float e = a.pfBias != nullptr ? a.pfBias[o] : 0.0f;
    for (int32_t i = 0; i + 2 <= a.iInpChnl; i += 2)
      for (int n = 0; n < rows.n; ++n) {
        const int r = rows.r[n];
        const float* in0 = In(a, i, rows.y[n]);
        const float* in1 = In(a, i + 1, rows.y[n]);
        for (int32_t m = col / S.s - 1; m <= col / S.s; ++m) {
          const int t = col - S.s * m;
          if (m < 0 || m >= a.iInpWidth || t >= S.k) continue;
          if (m < vector_end) {  // the carry of the last group
            const float t0 = in0[m] * Tap(a, o, i, r, t);
            e = e + std::fma(in1[m], Tap(a, o, i + 1, r, t), t0);
            continue;
          }
          const float p0 = in0[m] * Tap(a, o, i, r, t);
          e = e + p0;
          const float p1 = in1[m] * Tap(a, o, i + 1, r, t);
          e = e + p1;
        }
      }
    if (a.iInpChnl % 2 != 0) e = LoneChannel(a, o, a.iInpChnl - 1, rows, col, e);
    return e;
  }

  template <class DT>
  static HWY_INLINE void Channels(DT d, const DeConvKernelArgs_FL& a, int32_t row, const Rows& rows,
                                  int32_t x) {
    int32_t o = 0;
    for (; o + kTile <= a.iOutChnl; o += kTile) Tile<kTile>(d, a, o, row, rows, x);
    for (; o < a.iOutChnl; ++o) Tile<1>(d, a, o, row, rows, x);
  }

  static void Run(const DeConvKernelArgs_FL* args) {
    const DeConvKernelArgs_FL& a = *args;
    const int32_t vector_end = a.iInpWidth / kLanes * kLanes;
    const int32_t full_h = S.s * (a.iInpHeight - 1) + S.k, full_w = S.s * (a.iInpWidth - 1) + S.k;
    for (int32_t o = 0; o < a.iOutChnl; ++o) {
      float* plane = a.pfOutData + size_t(o) * a.iOutPlaneStride;
      const float bias = a.pfBias != nullptr ? a.pfBias[o] : 0.0f;
      for (int32_t row = 0; row < std::min(full_h, a.iOutHeight); ++row)
        std::fill(plane + size_t(row) * a.iOutWidth + full_w, plane + size_t(row + 1) * a.iOutWidth,
                  bias);
      std::fill(plane + size_t(std::min(full_h, a.iOutHeight)) * a.iOutWidth,
                plane + a.iOutPlaneStride, bias);
    }
    for (int32_t row = 0; row < full_h; ++row) {
      const Rows rows = RowsOf(a, row);
      const hn::ScalableTag<float> wide;
      const int32_t wide_lanes = static_cast<int32_t>(hn::Lanes(wide));
      int32_t x = 0;
      for (; x + wide_lanes <= vector_end; x += wide_lanes) Channels(wide, a, row, rows, x);
      for (; x < vector_end; x += kLanes) Channels(D(), a, row, rows, x);
      for (int32_t o = 0; o < a.iOutChnl; ++o)
        for (int32_t col = S.s * vector_end; col < full_w; ++col)
          a.pfOutData[size_t(o) * a.iOutPlaneStride + size_t(row) * a.iOutWidth + col] =
              Column(a, o, rows, col, vector_end);
    }
  }
};

// The kernels without overlap, pass by pass: an output channel (a pair of them in the 2x2
// kernel) starts at its bias over its whole plane; then, for each pair of input channels with
// their taps held, input row by input row and four pixels at a time, the outputs of every
// kernel row are loaded, take the pair's products and are stored back, so each output row
// segment is read once per pair of input channels (the 8x8 kernel makes one such pass with
// kernel rows 0-3, then one with rows 4-7). The outputs of a kernel row lie as they are in the
// plane, s columns a pixel: each input value is spread over its pixel's columns, and the taps
// repeat with period s along the lanes, so every lane sums alone.
template <ScatterShape S>
struct Passes {
  static_assert(S.k == S.s && (S.s == 2 || S.s == 4 || S.s == 8) && S.single_vectors);
  // Kernel rows of a pass over the input channels: the 8x8 kernel's rows 0-3, then 4-7.
  static constexpr int kPassRows = S.s == 8 ? 4 : S.k;
  // Output channels of a pass: a pair in the 2x2 kernel, the odd last one alone.
  static constexpr int kPassOutputs = S.output_pairs ? 2 : 1;

  using DW = hn::ScalableTag<float>;
  using VW = hn::Vec<DW>;
  static constexpr int kWide = static_cast<int>(hn::MaxLanes(DW()));
  static_assert(kWide == 4 || kWide == 8);
  // Vectors of a kernel row's outputs of four pixels, and of a kernel row's taps.
  static constexpr int kOutVectors = S.s * kLanes / kWide;
  static constexpr int kTapVectors = S.s > kWide ? S.s / kWide : 1;

  // The 4x4 kernel fetches its streams into the first-level cache ahead of use: the input rows
  // 128 bytes ahead with a pair of channels and 256 bytes with one alone, the output rows 512.
  static constexpr bool kPrefetch = S.s == 4;
  template <int NI>
  static constexpr int kInAhead = NI == 2 ? 32 : 64;
  static constexpr int kOutAhead = 128;

  static float Tap(const DeConvKernelArgs_FL& a, int32_t o, int32_t i, int r, int t) {
    return a.pfWeight[((size_t(o) * a.iInpChnl + i) * S.k + r) * S.k + t];
  }
  static const float* In(const DeConvKernelArgs_FL& a, int32_t i, int32_t y) {
    return a.pfInpData + size_t(i) * a.iInpPlaneStride + size_t(y) * a.iInpWidth;
  }
  static float* Out(const DeConvKernelArgs_FL& a, int32_t o, int32_t row) {
    return a.pfOutData + size_t(o) * a.iOutPlaneStride + size_t(row) * a.iOutWidth;
  }

  // Pixels x .. x + 3 at `in`, each value over its pixel's s output columns.
  template <class DT = DW>  // a template, so that only the branch of the target's width exists
  static HWY_INLINE void Spread(const float* in, hn::Vec<DT> (&v)[kOutVectors]) {
    const DT d;
    const D d4;
    if constexpr (S.s == 2) {
      const hn::Vec<D> four = hn::LoadU(d4, in);
      const hn::Vec<D> low = hn::InterleaveLower(d4, four, four);
      const hn::Vec<D> high = hn::InterleaveUpper(d4, four, four);
      if constexpr (kWide == 8) {
        v[0] = hn::Combine(d, high, low);
      } else {
        v[0] = low;
        v[1] = high;
      }
    } else if constexpr (S.s == 4 && kWide == 8) {
      v[0] = hn::Combine(d, hn::Set(d4, in[1]), hn::Set(d4, in[0]));
      v[1] = hn::Combine(d, hn::Set(d4, in[3]), hn::Set(d4, in[2]));
    } else {
#pragma GCC unroll 8
      for (int q = 0; q < kOutVectors; ++q) v[q] = hn::Set(d, in[q * kWide / S.s]);
    }
  }

  // The taps of kernel row r from output channel o, input channel i, repeating along the lanes
  // with the period s; vector q of a row's outputs takes tap vector q mod kTapVectors.
  static void RowTaps(const DeConvKernelArgs_FL& a, int32_t o, int32_t i, int r,
                      VW (&taps)[kTapVectors]) {
    alignas(64) float lanes[kTapVectors * kWide];
    for (int l = 0; l < kTapVectors * kWide; ++l) lanes[l] = Tap(a, o, i, r, l % S.s);
    for (int q = 0; q < kTapVectors; ++q) taps[q] = hn::Load(DW(), lanes + q * kWide);
  }

  // Input channels i .. i + NI - 1 into output channels o .. o + NO - 1, input rows
  // y0 .. y1 - 1, kernel rows r0 .. r0 + kPassRows - 1, the vector steps fused or with each
  // product rounded.
  template <int NO, int NI, bool kFused>
  static void Channels(const DeConvKernelArgs_FL& a, int32_t o, int32_t i, int32_t y0, int32_t y1,
                       int r0) {
    const DW d;
    VW taps[NO][NI][kPassRows][kTapVectors];
    for (int c = 0; c < NO; ++c)
      for (int h = 0; h < NI; ++h)
        for (int r = 0; r < kPassRows; ++r) RowTaps(a, o + c, i + h, r0 + r, taps[c][h][r]);
    const int32_t vector_end = a.iInpWidth / kLanes * kLanes;
    for (int32_t y = y0; y < y1; ++y) {
      const float* in[NI];
      for (int h = 0; h < NI; ++h) in[h] = In(a, i + h, y);
      int32_t x = 0;
      for (; x < vector_end; x += kLanes) {
        if constexpr (kPrefetch) {
          for (int h = 0; h < NI; ++h) __builtin_prefetch(in[h] + x + kInAhead<NI>, 0, 3);
          for (int c = 0; c < NO; ++c)
            for (int r = 0; r < kPassRows; ++r)
              __builtin_prefetch(Out(a, o + c, S.s * y + r0 + r) + S.s * x + kOutAhead, 0, 3);
        }
        VW v[NI][kOutVectors];
#pragma GCC unroll 2
        for (int h = 0; h < NI; ++h) Spread(in[h] + x, v[h]);
#pragma GCC unroll 4
        for (int r = 0; r < kPassRows; ++r)
#pragma GCC unroll 2
          for (int c = 0; c < NO; ++c) {
            float* out = Out(a, o + c, S.s * y + r0 + r) + S.s * x;
#pragma GCC unroll 8
            for (int q = 0; q < kOutVectors; ++q) {
              VW e = hn::LoadU(d, out + q * kWide);
#pragma GCC unroll 2
              for (int h = 0; h < NI; ++h)
                e = Madd<kFused>(v[h][q], taps[c][h][r][q % kTapVectors], e);
              hn::StoreU(e, d, out + q * kWide);
            }
          }
      }
      // The pixels past the vectors, one at a time: for each kernel row and column, the
      // product of input channel i, then of i + 1, each rounded before it is added.
      for (; x < a.iInpWidth; ++x)
        for (int r = r0; r < r0 + kPassRows; ++r)
          for (int c = 0; c < NO; ++c) {
            float* out = Out(a, o + c, S.s * y + r) + S.s * x;
            for (int t = 0; t < S.s; ++t)
              for (int h = 0; h < NI; ++h) {
                const float product = in[h][x] * Tap(a, o + c, i + h, r, t);
                out[t] = out[t] + product;
              }
          }
    }
  }

  // The pass of output channels o .. o + NO - 1 over input rows y0 .. y1 - 1: input channels in
  // pairs, the odd last one alone. The 2x2 kernel fuses only a pair of input channels into a
  // pair of output channels.
  template <int NO>
  static void Pass(const DeConvKernelArgs_FL& a, int32_t o, int32_t y0, int32_t y1) {
    constexpr bool kPairFused = NO == kPassOutputs;
    constexpr bool kLoneFused = kPairFused && S.single_fused;
    for (int r0 = 0; r0 < S.k; r0 += kPassRows) {
      int32_t i = 0;
      for (; i + 2 <= a.iInpChnl; i += 2) Channels<NO, 2, kPairFused>(a, o, i, y0, y1, r0);
      if (i < a.iInpChnl) Channels<NO, 1, kLoneFused>(a, o, i, y0, y1, r0);
    }
  }

  // Every plane at its bias.
  static void Preset(const DeConvKernelArgs_FL* args) {
    const DeConvKernelArgs_FL& a = *args;
    for (int32_t o = 0; o < a.iOutChnl; ++o) {
      float* plane = a.pfOutData + size_t(o) * a.iOutPlaneStride;
      std::fill(plane, plane + a.iOutPlaneStride, a.pfBias != nullptr ? a.pfBias[o] : 0.0f);
    }
  }

  // The contributions of input rows y0 .. y1 - 1 to every output channel, pass by pass.
  static void Rows(const DeConvKernelArgs_FL* args, int32_t y0, int32_t y1) {
    const DeConvKernelArgs_FL& a = *args;
    int32_t o = 0;
    for (; o + kPassOutputs <= a.iOutChnl; o += kPassOutputs) Pass<kPassOutputs>(a, o, y0, y1);
    for (; o < a.iOutChnl; ++o) Pass<1>(a, o, y0, y1);
  }

  static void Run(const DeConvKernelArgs_FL* args) {
    Preset(args);
    Rows(args, 0, args->iInpHeight);
  }
};

// The stride-1 kernels: output (y, x) of the full result is the correlation of the input,
// extended by k - 1 zeros on every side into the scratch, with the kernel turned by 180
// degrees: extended row y + r, column x + c meets tap (k-1-r, k-1-c), rows and columns in that
// order. Every output starts at its bias and takes the input channels in order; columns of
// whole vectors of four add each tap by a fused multiply-add, the columns after them sum a
// channel's products from 0.0, each rounded, and then add the sum. The zeros of the extension
// are multiplied like the rest.
template <int K>
struct Correlated {
  static constexpr int kTile = 4;  // output channels of a register tile

  struct Extended {
    const float* data;
    int32_t pitch;
    int64_t plane;
    const float* Row(int32_t i, int32_t row) const {
      return data + size_t(i) * size_t(plane) + size_t(row) * pitch;
    }
  };

  // Output channels o .. o + C - 1 at R vectors of `d` from column x of row y.
  template <int C, int R, class DT>
  static HWY_INLINE void Tile(DT d, const DeConvKernelArgs_FL& a, const Extended& e, int32_t o,
                              int32_t y, int32_t x) {
    using VT = hn::Vec<DT>;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
    const size_t taps = size_t(K) * K;
    VT acc[C][R];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
      for (int q = 0; q < R; ++q)
        acc[c][q] = hn::Set(d, a.pfBias != nullptr ? a.pfBias[o + c] : 0.0f);
    for (int32_t i = 0; i < a.iInpChnl; ++i) {
      const float* w = a.pfWeight + (size_t(o) * a.iInpChnl + i) * taps;
      for (int r = 0; r < K; ++r) {
        const float* from = e.Row(i, y + r) + x;
#pragma GCC unroll 4
        for (int col = 0; col < K; ++col) {
          VT v[R];
#pragma GCC unroll 4
          for (int q = 0; q < R; ++q) v[q] = hn::LoadU(d, from + q * lanes + col);
          const size_t t = size_t(K - 1 - r) * K + (K - 1 - col);
#pragma GCC unroll 8
          for (int c = 0; c < C; ++c) {
            const VT wv = hn::Set(d, w[size_t(c) * a.iInpChnl * taps + t]);
#pragma GCC unroll 4
            for (int q = 0; q < R; ++q) acc[c][q] = hn::MulAdd(v[q], wv, acc[c][q]);
          }
        }
      }
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
      for (int q = 0; q < R; ++q)
        hn::StoreU(acc[c][q], d,
                   a.pfOutData + size_t(o + c) * a.iOutPlaneStride + size_t(y) * a.iOutWidth + x +
                       q * lanes);
  }

  static float Column(const DeConvKernelArgs_FL& a, const Extended& e, int32_t o, int32_t y,
                      int32_t x) {
    float acc = a.pfBias != nullptr ? a.pfBias[o] : 0.0f;
    for (int32_t i = 0; i < a.iInpChnl; ++i) {
      const float* w = a.pfWeight + (size_t(o) * a.iInpChnl + i) * K * K;
      float sum = 0.0f;
      for (int r = 0; r < K; ++r)
        for (int col = 0; col < K; ++col) {
          const float product = e.Row(i, y + r)[x + col] * w[(K - 1 - r) * K + (K - 1 - col)];
          sum = sum + product;
        }
      acc = acc + sum;
    }
    return acc;
  }

  template <int R, class DT>
  static HWY_INLINE void Channels(DT d, const DeConvKernelArgs_FL& a, const Extended& e, int32_t y,
                                  int32_t x) {
    int32_t o = 0;
    for (; o + kTile <= a.iOutChnl; o += kTile) Tile<kTile, R>(d, a, e, o, y, x);
    for (; o < a.iOutChnl; ++o) Tile<1, R>(d, a, e, o, y, x);
  }

  // False when the extension failed (a missing buffer): the destination is then untouched.
  static bool Extend(const DeConvKernelArgs_FL& a, const Extended& e) {
    const MakeBorderArgs_FL m = {a.pfInpData,
                                 a.iInpChnl,
                                 a.iInpHeight,
                                 a.iInpWidth,
                                 a.iInpPlaneStride,
                                 kBorderConstant,
                                 K - 1,
                                 K - 1,
                                 K - 1,
                                 K - 1,
                                 0.0f,
                                 static_cast<int32_t>(e.plane),
                                 a.pfPadBuf};
    return mf_OrvN_MakeBorder3D_Neon_FL(&m) == kNnOk;
  }

  // Rows and columns of the full result; a larger destination keeps the bias past them.
  static bool Run(const DeConvKernelArgs_FL* args) {
    const DeConvKernelArgs_FL& a = *args;
    const Extended e = {a.pfPadBuf, a.iInpWidth + 2 * (K - 1),
                        DeConvPadPlane_FL(K, a.iInpHeight, a.iInpWidth)};
    if (!Extend(a, e)) return false;
    const int32_t full_h = a.iInpHeight + K - 1, full_w = a.iInpWidth + K - 1;
    for (int32_t o = 0; o < a.iOutChnl; ++o) {
      float* plane = a.pfOutData + size_t(o) * a.iOutPlaneStride;
      std::fill(plane, plane + a.iOutPlaneStride, a.pfBias != nullptr ? a.pfBias[o] : 0.0f);
    }
    const int32_t vector_end = full_w / kLanes * kLanes;
    const hn::ScalableTag<float> wide;
    const int32_t wide_lanes = static_cast<int32_t>(hn::Lanes(wide));
    for (int32_t y = 0; y < full_h; ++y) {
      int32_t x = 0;
      for (; x + 2 * wide_lanes <= vector_end; x += 2 * wide_lanes) Channels<2>(wide, a, e, y, x);
      for (; x + wide_lanes <= vector_end; x += wide_lanes) Channels<1>(wide, a, e, y, x);
      for (; x < vector_end; x += kLanes) Channels<1>(D(), a, e, y, x);
      for (int32_t o = 0; o < a.iOutChnl; ++o)
        for (x = vector_end; x < full_w; ++x)
          a.pfOutData[size_t(o) * a.iOutPlaneStride + size_t(y) * a.iOutWidth + x] =
              Column(a, e, o, y, x);
    }
    return true;
  }
};

// The shapes of the kernels without overlap.
constexpr ScatterShape k2x2s2{2, 2, true, true, false};
constexpr ScatterShape k4x4s4{4, 4, false, true, true};
constexpr ScatterShape k8x8s8{8, 8, false, true, true};

}  // namespace

void mf_OrvN_DeConv3x3s1_Neon_assembly_FL_64(const DeConvKernelArgs_FL* a) {
  if (!Correlated<3>::Run(a))
    OpReport("mf_OrvN_DeConv3x3s1_Neon_assembly_FL_64", __LINE__,
             "[ERROR] mf_OrvN_MakeBorder3D_Neon_FL in deconv3x3s1_Neon_FL");
}
void mf_OrvN_DeConv4x4s1_Neon_FL(const DeConvKernelArgs_FL* a) {
  if (!Correlated<4>::Run(a)) std::puts("Error: the border extension of deconv4x4s1 failed.");
}
void mf_OrvN_DeConv2x2s2_Neon_FL(const DeConvKernelArgs_FL* a) { Passes<k2x2s2>::Run(a); }
void mf_OrvN_DeConv3x3s2_Neon_FL(const DeConvKernelArgs_FL* a) {
  Overlapped<ScatterShape{3, 2, false, false, false}>::Run(a);
}
void mf_OrvN_DeConv4x4s2_Neon_FL(const DeConvKernelArgs_FL* a) {
  Overlapped<ScatterShape{4, 2, false, false, false}>::Run(a);
}
void mf_OrvN_DeConv4x4s4_Neon_FL(const DeConvKernelArgs_FL* a) { Passes<k4x4s4>::Run(a); }
void mf_OrvN_DeConv8x8s8_Neon_FL(const DeConvKernelArgs_FL* a) { Passes<k8x8s8>::Run(a); }

namespace {

template <class K>
constexpr DeConvRowKernels_FL RowKernelsOf(DeconvKernel_FL whole) {
  return {whole, &K::Preset, &K::Rows};
}

constexpr DeConvRowKernels_FL kRowKernels[] = {
    RowKernelsOf<Passes<k2x2s2>>(mf_OrvN_DeConv2x2s2_Neon_FL),
    RowKernelsOf<Passes<k4x4s4>>(mf_OrvN_DeConv4x4s4_Neon_FL),
    RowKernelsOf<Passes<k8x8s8>>(mf_OrvN_DeConv8x8s8_Neon_FL),
};

}  // namespace

const DeConvRowKernels_FL* DeConvRowKernelsOf(DeconvKernel_FL whole) {
  for (const DeConvRowKernels_FL& k : kRowKernels)
    if (k.whole == whole) return &k;
  return nullptr;
}

}  // namespace orvnn
