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
// of its networks as matrix products of its own, which agree with these within rounding.)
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

// Tap (r, t) of a k x k kernel from input channel i to output channel o.
inline float TapOf(const DeConvKernelArgs_FL& a, int k, int32_t o, int32_t i, int r, int t) {
  return a.pfWeight[((size_t(o) * a.iInpChnl + i) * k + r) * k + t];
}
// Row y of input channel i, and row `row` of output channel o.
inline const float* InRow(const DeConvKernelArgs_FL& a, int32_t i, int32_t y) {
  return a.pfInpData + size_t(i) * a.iInpPlaneStride + size_t(y) * a.iInpWidth;
}
inline float* OutRow(const DeConvKernelArgs_FL& a, int32_t o, int32_t row) {
  return a.pfOutData + size_t(o) * a.iOutPlaneStride + size_t(row) * a.iOutWidth;
}

// The 3x3 and 4x4 stride-2 kernels, pass by pass: an output channel starts at its bias over its
// whole plane; then, for each pair of input channels with their taps held, input row by input
// row and four pixels at a time, the eight outputs of every kernel row from column 2x are
// loaded de-interleaved into the even columns E and the odd ones O, take the pair's fused
// products of columns 0 and 1, then the pair's products of columns 2 (and 3), summed apart and
// moved up one lane onto the next pixel, and are stored back; the lane moved out is added to
// columns 2x + 8 (and 2x + 9), which the next group loads after. Pixels past the last group of
// four, and every pixel of an odd last input channel, go one at a time, each product rounded.
template <ScatterShape S>
struct Overlapped {
  static constexpr int kOverlap = S.k - S.s;  // columns a pixel reaches into the next one's step
  static_assert(S.s == 2 && (kOverlap == 1 || kOverlap == 2) && !S.single_vectors);
  // The 4x4 kernel fetches its streams into the first-level cache ahead of use: the input rows
  // 128 bytes ahead, each output row 256 bytes ahead before its load and 64 bytes past the
  // carry after its store.
  static constexpr bool kPrefetch = S.k == 4;
  static constexpr int kInAhead = 32, kOutAhead = 64, kCarryAhead = 16;

  static float Tap(const DeConvKernelArgs_FL& a, int32_t o, int32_t i, int r, int t) {
    return TapOf(a, S.k, o, i, r, t);
  }

  // Input channels i .. i + n - 1, pixels x0 .. of input row y, one at a time into output
  // channel o: for each kernel row, every tap of channel i, then of i + 1, each product rounded.
  static void Pixels(const DeConvKernelArgs_FL& a, int32_t o, int32_t i, int n, int32_t y,
                     int32_t x0) {
    for (int32_t x = x0; x < a.iInpWidth; ++x)
      for (int r = 0; r < S.k; ++r) {
        float* out = OutRow(a, o, S.s * y + r) + S.s * x;
        for (int32_t m = i; m < i + n; ++m)
          for (int t = 0; t < S.k; ++t) {
            const float product = InRow(a, m, y)[x] * Tap(a, o, m, r, t);
            out[t] = out[t] + product;
          }
      }
  }

  // Input channels i and i + 1 into output channel o, every input row.
  static void Pair(const DeConvKernelArgs_FL& a, int32_t o, int32_t i) {
    const D d;
    V taps[2][S.k][S.k];
    for (int h = 0; h < 2; ++h)
      for (int r = 0; r < S.k; ++r)
        for (int t = 0; t < S.k; ++t) taps[h][r][t] = hn::Set(d, Tap(a, o, i + h, r, t));
    const int32_t vector_end = a.iInpWidth / kLanes * kLanes;
    for (int32_t y = 0; y < a.iInpHeight; ++y) {
      const float* in0 = InRow(a, i, y);
      const float* in1 = InRow(a, i + 1, y);
      for (int32_t x = 0; x < vector_end; x += kLanes) {
        if constexpr (kPrefetch) {
          __builtin_prefetch(in0 + x + kInAhead, 0, 3);
          __builtin_prefetch(in1 + x + kInAhead, 0, 3);
        }
        const V v0 = hn::LoadU(d, in0 + x), v1 = hn::LoadU(d, in1 + x);
#pragma GCC unroll 4
        for (int r = 0; r < S.k; ++r) {
          float* out = OutRow(a, o, S.s * y + r) + S.s * x;
          if constexpr (kPrefetch) __builtin_prefetch(out + kOutAhead, 0, 3);
          V even, odd;
          hn::LoadInterleaved2(d, out, even, odd);
          even = hn::MulAdd(v0, taps[0][r][0], even);
          odd = hn::MulAdd(v0, taps[0][r][1], odd);
          even = hn::MulAdd(v1, taps[1][r][0], even);
          odd = hn::MulAdd(v1, taps[1][r][1], odd);
          const V t2 = hn::MulAdd(v1, taps[1][r][2], hn::Mul(v0, taps[0][r][2]));
          even = hn::Add(even, hn::ShiftLeftLanes<1>(d, t2));
          V t3 = hn::Zero(d);
          if constexpr (kOverlap == 2) {
            t3 = hn::MulAdd(v1, taps[1][r][3], hn::Mul(v0, taps[0][r][3]));
            odd = hn::Add(odd, hn::ShiftLeftLanes<1>(d, t3));
          }
          hn::StoreInterleaved2(even, odd, d, out);
          out[2 * kLanes] = out[2 * kLanes] + hn::ExtractLane(t2, kLanes - 1);
          if constexpr (kOverlap == 2)
            out[2 * kLanes + 1] = out[2 * kLanes + 1] + hn::ExtractLane(t3, kLanes - 1);
          if constexpr (kPrefetch) __builtin_prefetch(out + 2 * kLanes + kCarryAhead, 0, 3);
        }
      }
      Pixels(a, o, i, 2, y, vector_end);
    }
  }

  static void Run(const DeConvKernelArgs_FL* args) {
    const DeConvKernelArgs_FL& a = *args;
    for (int32_t o = 0; o < a.iOutChnl; ++o) {
      float* plane = OutRow(a, o, 0);
      std::fill(plane, plane + a.iOutPlaneStride, a.pfBias != nullptr ? a.pfBias[o] : 0.0f);
      int32_t i = 0;
      for (; i + 2 <= a.iInpChnl; i += 2) Pair(a, o, i);
      if (i < a.iInpChnl)
        for (int32_t y = 0; y < a.iInpHeight; ++y) Pixels(a, o, i, 1, y, 0);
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
    return TapOf(a, S.k, o, i, r, t);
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
      for (int h = 0; h < NI; ++h) in[h] = InRow(a, i + h, y);
      int32_t x = 0;
      for (; x < vector_end; x += kLanes) {
        if constexpr (kPrefetch) {
          for (int h = 0; h < NI; ++h) __builtin_prefetch(in[h] + x + kInAhead<NI>, 0, 3);
          for (int c = 0; c < NO; ++c)
            for (int r = 0; r < kPassRows; ++r)
              __builtin_prefetch(OutRow(a, o + c, S.s * y + r0 + r) + S.s * x + kOutAhead, 0, 3);
        }
        VW v[NI][kOutVectors];
#pragma GCC unroll 2
        for (int h = 0; h < NI; ++h) Spread(in[h] + x, v[h]);
#pragma GCC unroll 4
        for (int r = 0; r < kPassRows; ++r)
#pragma GCC unroll 2
          for (int c = 0; c < NO; ++c) {
            float* out = OutRow(a, o + c, S.s * y + r0 + r) + S.s * x;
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
            float* out = OutRow(a, o + c, S.s * y + r) + S.s * x;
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
// order. Output channels go in blocks (the 3x3 kernel's of 8, then 4, then 1; the 4x4 kernel's
// pairs, the odd last one alone), each block's planes preset to their biases; then input
// channel by input channel, with the block's taps held, the block's outputs are loaded, take
// the channel's products and are stored back, so each extended row is read once a block. The
// 4x4 kernel takes output rows in pairs (the odd last one alone) from the five extended rows
// they share. Columns of whole vectors of four add each tap by a fused multiply-add, the
// columns after them sum a channel's products from 0.0, each rounded, and then add the sum.
// The zeros of the extension are multiplied like the rest.
template <int K>
struct Correlated {
  static constexpr int kTaps = K * K;
  static constexpr int kBlock = K == 3 ? 8 : 2;     // output channels of the first blocks
  static constexpr int kStepRows = K == 4 ? 2 : 1;  // output rows of a step

  struct Extended {
    const float* data;
    int32_t pitch;
    int64_t plane;
    const float* Row(int32_t i, int32_t row) const {
      return data + size_t(i) * size_t(plane) + size_t(row) * pitch;
    }
  };

  // Output channels o .. o + C - 1, rows y .. y + R - 1, columns x .. x + lanes - 1 of `d`:
  // input channel i's products added, its taps in `w` (C rows of kTaps).
  template <int C, int R, class DT>
  static HWY_INLINE void Step(DT d, const DeConvKernelArgs_FL& a, const Extended& e, int32_t o,
                              int32_t i, const float (&w)[C][kTaps], int32_t y, int32_t x) {
    using VT = hn::Vec<DT>;
    VT acc[C][R];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 2
      for (int q = 0; q < R; ++q) acc[c][q] = hn::LoadU(d, OutRow(a, o + c, y + q) + x);
        // Extended row y + er serves output row y + q as its kernel row er - q; rows go up and
        // columns along, so every sum takes its taps in order.
#pragma GCC unroll 5
    for (int er = 0; er < K + R - 1; ++er) {
      const float* from = e.Row(i, y + er) + x;
#pragma GCC unroll 4
      for (int col = 0; col < K; ++col) {
        const VT v = hn::LoadU(d, from + col);
#pragma GCC unroll 2
        for (int q = 0; q < R; ++q) {
          const int r = er - q;
          if (r < 0 || r >= K) continue;
          const int t = (K - 1 - r) * K + (K - 1 - col);
#pragma GCC unroll 8
          for (int c = 0; c < C; ++c) acc[c][q] = hn::MulAdd(v, hn::Set(d, w[c][t]), acc[c][q]);
        }
      }
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 2
      for (int q = 0; q < R; ++q) hn::StoreU(acc[c][q], d, OutRow(a, o + c, y + q) + x);
  }

  // Rows y .. y + R - 1 of the block: whole vectors, then the columns after them.
  template <int C, int R>
  static void Rows(const DeConvKernelArgs_FL& a, const Extended& e, int32_t o, int32_t i,
                   const float (&w)[C][kTaps], int32_t y) {
    const int32_t full_w = a.iInpWidth + K - 1, vector_end = full_w / kLanes * kLanes;
    const hn::ScalableTag<float> wide;
    const int32_t wide_lanes = static_cast<int32_t>(hn::Lanes(wide));
    int32_t x = 0;
    for (; x + wide_lanes <= vector_end; x += wide_lanes) Step<C, R>(wide, a, e, o, i, w, y, x);
    for (; x < vector_end; x += kLanes) Step<C, R>(D(), a, e, o, i, w, y, x);
    for (int q = 0; q < R; ++q)
      for (int c = 0; c < C; ++c)
        for (x = vector_end; x < full_w; ++x) {
          float sum = 0.0f;
          for (int r = 0; r < K; ++r)
            for (int col = 0; col < K; ++col) {
              const float product =
                  e.Row(i, y + q + r)[x + col] * w[c][(K - 1 - r) * K + (K - 1 - col)];
              sum = sum + product;
            }
          float* out = OutRow(a, o + c, y + q) + x;
          *out = *out + sum;
        }
  }

  // Output channels o .. o + C - 1: preset, then every input channel over every row.
  template <int C>
  static void Block(const DeConvKernelArgs_FL& a, const Extended& e, int32_t o) {
    for (int c = 0; c < C; ++c) {
      float* plane = OutRow(a, o + c, 0);
      std::fill(plane, plane + a.iOutPlaneStride, a.pfBias != nullptr ? a.pfBias[o + c] : 0.0f);
    }
    for (int32_t i = 0; i < a.iInpChnl; ++i) {
      float w[C][kTaps];
      for (int c = 0; c < C; ++c)
        for (int t = 0; t < kTaps; ++t)
          w[c][t] = a.pfWeight[(size_t(o + c) * a.iInpChnl + i) * kTaps + t];
      const int32_t full_h = a.iInpHeight + K - 1;
      int32_t y = 0;
      for (; y + kStepRows <= full_h; y += kStepRows) Rows<C, kStepRows>(a, e, o, i, w, y);
      for (; y < full_h; ++y) Rows<C, 1>(a, e, o, i, w, y);
    }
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
    int32_t o = 0;
    for (; o + kBlock <= a.iOutChnl; o += kBlock) Block<kBlock>(a, e, o);
    if constexpr (K == 3)
      if (o + 4 <= a.iOutChnl) {
        Block<4>(a, e, o);
        o += 4;
      }
    for (; o < a.iOutChnl; ++o) Block<1>(a, e, o);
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
