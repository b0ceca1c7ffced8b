// The tensor processor's own 2x2 stride-2 float transposed convolution, which the denoiser's
// upsampling layers run. It gives the engine's kernel of that shape value for value, with the
// same chain of sums: every output starts at its bias and takes the input channels in pairs
// (the odd last one alone), a pair of output channels fused lane by lane where both channels
// of the pair and of the input pair are there, every other product rounded before its
// addition. The engine adds each pair of input channels into its output planes in turn; planes
// that do not fit the first-level cache then pass through it half as many times as there are
// input channels. Here a tile of outputs stays in registers over every input channel and is
// stored once, which takes a third to a quarter of the time.
#include "devices/htp_deconv2x2.h"

#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>

namespace dl::devices {
namespace {

using orvnn::DeConvKernelArgs_FL;
namespace hn = hwy::HWY_NAMESPACE;
using D = hn::CappedTag<float, 4>;
constexpr int kLanes = 4;

// Adds the product of v and w to acc, fused or rounded first.
template <bool kFused, class VT>
HWY_INLINE VT Madd(VT v, VT w, VT acc) {
  if constexpr (kFused) return hn::MulAdd(v, w, acc);
  return hn::Add(acc, hn::Mul(v, w));
}

// The input pixels of the run after the one in work, fetched into the second cache level an
// input channel beside each output tile, so that their copy does not wait on memory after the
// tiles: the planes' rows are too many streams for the hardware to follow.
struct NextRun {
  const float* at = nullptr;  // channel 0's first pixel; null for no next run
  size_t plane = 0, floats = 0;
  int32_t channels = 0, fetched = 0;

  // Channels below `upto` fetched.
  void Fetch(int32_t upto) {
    if (at == nullptr) return;
    for (; fetched < std::min(upto, channels); ++fetched) {
      const float* p = at + size_t(fetched) * plane;
      for (size_t f = 0; f < floats; f += 16) __builtin_prefetch(p + f, 0, 2);
      __builtin_prefetch(p + floats - 1, 0, 2);
    }
  }
};

// Output (2 y + r, 2 x + c) is the chain, over the input channels, of pixel (y, x) times tap
// (r, c); a tile holds C output channels at four pixels, column c of each pixel in its own
// vector, and is stored interleaved by the stride.
struct Tiled {
  static constexpr int kS = 2;  // kernel size and stride
  // Output channels and pixel vectors of a tile: eight accumulators, twelve where vectors are
  // eight lanes wide (sixteen registers with one channel's pixel vectors and a tap), so that
  // enough independent sums keep both pipes busy.
  static constexpr int kTile = 2;
  static constexpr int kRun = hn::MaxLanes(hn::ScalableTag<float>()) >= 8 ? 3 : 2;

  // The tile's columns of C channels from o, kernel row r, R vectors of `d` from pixel x of
  // input row y. Every lane sums alone, so vectors wider than four lanes give the same sums.
  // `in` is the tile's first input pixel of channel 0, channels `in_plane` values apart.
  template <int C, int R, bool kPairFused, bool kSingleFused, class DT>
  static HWY_INLINE void Tile(DT d, const DeConvKernelArgs_FL& a, const float* in, size_t in_plane,
                              int32_t o, int32_t y, int r, int32_t x) {
    using VT = hn::Vec<DT>;
    const size_t taps = size_t(kS) * kS;
    const size_t lanes = hn::Lanes(d);
    VT acc[C][kS][R];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 8
      for (int col = 0; col < kS; ++col)
#pragma GCC unroll 8
        for (int q = 0; q < R; ++q)
          acc[c][col][q] = hn::Set(d, a.pfBias != nullptr ? a.pfBias[o + c] : 0.0f);
    const float* w = a.pfWeight + size_t(o) * a.iInpChnl * taps + size_t(r) * kS;
    int32_t i = 0;
    // A pair's channels in turn: every sum takes channel i, then i + 1, as the pair's step adds
    // them, while only one channel's pixel vectors and one tap are held beside the sums.
    for (; i + 2 <= a.iInpChnl; i += 2)
#pragma GCC unroll 2
      for (int32_t h = i; h < i + 2; ++h) {
        VT v[R];
#pragma GCC unroll 8
        for (int q = 0; q < R; ++q) v[q] = hn::LoadU(d, in + size_t(h) * in_plane + q * lanes);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
          const float* wh = w + (size_t(c) * a.iInpChnl + h) * taps;
#pragma GCC unroll 8
          for (int col = 0; col < kS; ++col) {
            const VT t = hn::Set(d, wh[col]);
#pragma GCC unroll 8
            for (int q = 0; q < R; ++q) acc[c][col][q] = Madd<kPairFused>(v[q], t, acc[c][col][q]);
          }
        }
      }
    if (i < a.iInpChnl) {
      VT v0[R];
#pragma GCC unroll 8
      for (int q = 0; q < R; ++q) v0[q] = hn::LoadU(d, in + size_t(i) * in_plane + q * lanes);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c)
#pragma GCC unroll 8
        for (int col = 0; col < kS; ++col) {
          const VT t0 = hn::Set(d, w[(size_t(c) * a.iInpChnl + i) * taps + col]);
#pragma GCC unroll 8
          for (int q = 0; q < R; ++q)
            acc[c][col][q] = Madd<kSingleFused>(v0[q], t0, acc[c][col][q]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 8
      for (int q = 0; q < R; ++q) {
        float* out = a.pfOutData + size_t(o + c) * a.iOutPlaneStride +
                     size_t(kS * y + r) * a.iOutWidth + kS * (x + q * lanes);
        hn::StoreInterleaved2(acc[c][0][q], acc[c][1][q], d, out);
      }
  }

  // A pixel past the vectors: each product rounded, then added.
  static void Pixel(const DeConvKernelArgs_FL& a, int32_t o, int32_t y, int r, int32_t x) {
    const size_t taps = size_t(kS) * kS;
    for (int col = 0; col < kS; ++col) {
      float acc = a.pfBias != nullptr ? a.pfBias[o] : 0.0f;
      for (int32_t i = 0; i < a.iInpChnl; ++i) {
        const float product =
            a.pfInpData[size_t(i) * a.iInpPlaneStride + size_t(y) * a.iInpWidth + x] *
            a.pfWeight[(size_t(o) * a.iInpChnl + i) * taps + size_t(r) * kS + col];
        acc = acc + product;
      }
      a.pfOutData[size_t(o) * a.iOutPlaneStride + size_t(kS * y + r) * a.iOutWidth + kS * x + col] =
          acc;
    }
  }

  // The bias where no pixel reaches: rows and columns past the full result and the tail of
  // each plane.
  static void PresetOutside(const DeConvKernelArgs_FL& a, int32_t o) {
    const float bias = a.pfBias != nullptr ? a.pfBias[o] : 0.0f;
    float* plane = a.pfOutData + size_t(o) * a.iOutPlaneStride;
    const int32_t full_h = kS * a.iInpHeight, full_w = kS * a.iInpWidth;
    for (int32_t row = 0; row < std::min(full_h, a.iOutHeight); ++row)
      std::fill(plane + size_t(row) * a.iOutWidth + full_w, plane + size_t(row + 1) * a.iOutWidth,
                bias);
    std::fill(plane + size_t(std::min(full_h, a.iOutHeight)) * a.iOutWidth,
              plane + a.iOutPlaneStride, bias);
  }

  // Every kernel row of the pixels x .. of input row y, for every output channel: output
  // channels in pairs, fused only where both of a pair are, and a lone input channel never.
  template <int R, class DT>
  static HWY_INLINE void Channels(DT d, const DeConvKernelArgs_FL& a, const float* in,
                                  size_t in_plane, int32_t y, int32_t x, NextRun next = {}) {
    const int32_t paired = a.iOutChnl / 2 * 2;
    int32_t tiles = 0;
    for (int r = 0; r < kS; ++r) {
      int32_t o = 0;
      for (; o + kTile <= paired; o += kTile) {
        next.Fetch(++tiles);
        Tile<kTile, R, true, false>(d, a, in, in_plane, o, y, r, x);
      }
      for (; o < a.iOutChnl; ++o) Tile<1, R, false, false>(d, a, in, in_plane, o, y, r, x);
    }
    next.Fetch(a.iInpChnl);
  }

  // Input channels whose pixels of a run are first copied side by side: the planes lie a
  // multiple of the page apart on common sizes, so their rows would share a few cache sets and
  // every output tile would fetch them again from the next cache level.
  static constexpr int32_t kPackedChannels = 128;

  static void Run(const DeConvKernelArgs_FL* args) {
    Preset(args);
    Rows(args, 0, args->iInpHeight);
  }

  static void Preset(const DeConvKernelArgs_FL* args) {
    for (int32_t o = 0; o < args->iOutChnl; ++o) PresetOutside(*args, o);
  }

  // Input rows y0 .. y1 - 1, every output channel: the output rows they reach, columns up to
  // the full result's.
  static void Rows(const DeConvKernelArgs_FL* args, int32_t y0, int32_t y1) {
    const DeConvKernelArgs_FL& a = *args;
    const int32_t vector_end = a.iInpWidth / kLanes * kLanes;
    const hn::ScalableTag<float> wide;
    const int32_t wide_lanes = static_cast<int32_t>(hn::Lanes(wide));
    constexpr size_t kRunMax = kRun * hn::MaxLanes(hn::ScalableTag<float>());
    alignas(64) float packed[kPackedChannels * kRunMax];
    const size_t plane = size_t(a.iInpPlaneStride);
    for (int32_t y = y0; y < y1; ++y) {
      const float* row = a.pfInpData + size_t(y) * a.iInpWidth;
      int32_t x = 0;
      for (; x + kRun * wide_lanes <= vector_end; x += kRun * wide_lanes) {
        const size_t run = size_t(kRun) * wide_lanes;
        // The next run: further along this row, else the next row's first, within the range.
        const float* after = x + 2 * int32_t(run) <= vector_end ? row + x + run
                             : y + 1 < y1                       ? row + a.iInpWidth
                                                                : nullptr;
        const NextRun next = {after, plane, run, a.iInpChnl};
        if (a.iInpChnl > kPackedChannels) {
          Channels<kRun>(wide, a, row + x, plane, y, x, next);
          continue;
        }
        for (int32_t i = 0; i < a.iInpChnl; ++i)
          std::copy_n(row + i * plane + x, run, packed + i * run);
        Channels<kRun>(wide, a, packed, run, y, x, next);
      }
      for (; x + wide_lanes <= vector_end; x += wide_lanes)
        Channels<1>(wide, a, row + x, plane, y, x);
      for (; x < vector_end; x += kLanes) Channels<1>(D(), a, row + x, plane, y, x);
      for (int r = 0; r < kS; ++r)
        for (int32_t o = 0; o < a.iOutChnl; ++o)
          for (x = vector_end; x < a.iInpWidth; ++x) Pixel(a, o, y, r, x);
    }
  }
};

void HtpDeConv2x2s2(const DeConvKernelArgs_FL* a) { Tiled::Run(a); }

constexpr orvnn::DeConvRowKernels_FL kHtpDeConv2x2s2Rows = {HtpDeConv2x2s2, &Tiled::Preset,
                                                            &Tiled::Rows};

}  // namespace

orvnn::DeConvFloatCall WithHtpDeConvKernel(const orvnn::DeConvFloatCall& call) {
  if (call.kernel != orvnn::mf_OrvN_DeConv2x2s2_Neon_FL) return call;
  orvnn::DeConvFloatCall own = call;
  own.kernel = HtpDeConv2x2s2;
  if (own.rows != nullptr) own.rows = &kHtpDeConv2x2s2Rows;
  return own;
}

}  // namespace dl::devices
