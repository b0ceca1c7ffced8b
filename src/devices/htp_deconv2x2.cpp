// The tensor processor's own 2x2 stride-2 float transposed convolution, which the denoiser's
// upsampling layers run. Its windows do not overlap, so each input row is a matrix product:
// output (2 y + r, 2 x + c) of channel o is b[o] + sum over i of w[o][i][r][c] in[i][y][x],
// the four taps of a channel by the input channels, times the input channels by the row's
// pixels. A block holds the four taps of one output channel over a run of pixels in registers,
// starts at the bias, takes one fused multiply-add a tap and input channel in order, and is
// stored interleaved by the stride, a store a kernel row. Every output is that one chain, so it
// does not depend on where its pixel falls in a run, on the slices of rows or on the vector
// width; it is not the engine's order (which rounds some products before their addition), and
// agrees with it within the rounding of a sum of products.
#include "devices/htp_deconv2x2.h"

#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "orvnn/cpu/conv/broadcast_sums.h"

namespace dl::devices {
namespace {

using orvnn::DeConvKernelArgs_FL;
namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

constexpr int kS = 2;           // kernel size and stride
constexpr int kTaps = kS * kS;  // the rows of a block's weights, [r][c] as the layer stores them
constexpr int kLanes = static_cast<int>(hn::MaxLanes(D()));
// Pixel vectors of a run: four taps by kRun accumulators, the run's vectors of one input
// channel and a broadcast tap fill the sixteen registers of eight-lane vectors; with four lanes
// and thirty-two registers six vectors keep as many products in flight.
constexpr int kRun = kLanes >= 8 ? 3 : 6;
constexpr int kRunPixels = kRun * kLanes;
constexpr int32_t kLineFloats = 64 / sizeof(float);  // floats of a cache line

// A run's input pixels, every channel's side by side, kRunPixels apart: the planes lie a
// multiple of the page apart on common sizes, so read in place their rows would share a few
// cache sets and every block would fetch them again. Past a short run's pixels the lanes hold
// what an earlier run left (zeros at first); their sums are never stored.
struct Run {
  const float* pixels;  // [channel][kRunPixels]
  int32_t x, count;     // first input column and pixels
};

// The pixels of the run after the one in work, fetched into the second cache level a few input
// channels beside each block, so that their copy does not wait on memory: the planes' rows are
// too many streams for the hardware to follow.
struct NextRun {
  const float* at = nullptr;  // channel 0's first pixel; null for no next run
  size_t plane = 0;
  int32_t floats = 0, channels = 0, fetched = 0;

  // Channels below `upto` fetched.
  void Fetch(int32_t upto) {
    if (at == nullptr) return;
    for (; fetched < std::min(upto, channels); ++fetched) {
      const float* p = at + size_t(fetched) * plane;
      for (int32_t f = 0; f < floats; f += kLineFloats) __builtin_prefetch(p + f, 0, 2);
      __builtin_prefetch(p + floats - 1, 0, 2);
    }
  }
};

// Output channel o of input row y over the run's first R vectors: bias, the chains, then both
// output rows, the columns of a pixel side by side; a part vector through a scratch, unless the
// run is known whole.
template <int R, bool kWhole>
HWY_INLINE void Block(const DeConvKernelArgs_FL& a, const Run& run, int32_t y, int32_t o) {
  const D d;
  V acc[kTaps][R];
  const V bias = hn::Set(d, a.pfBias != nullptr ? a.pfBias[o] : 0.0f);
#pragma GCC unroll 4
  for (int t = 0; t < kTaps; ++t)
#pragma GCC unroll 6
    for (int q = 0; q < R; ++q) acc[t][q] = bias;
  orvnn::AddBroadcastProducts<kTaps, R>(
      d, run.pixels, kRunPixels, a.pfWeight + size_t(o) * a.iInpChnl * kTaps, a.iInpChnl, acc);
#pragma GCC unroll 2
  for (int r = 0; r < kS; ++r) {
    float* out = a.pfOutData + size_t(o) * a.iOutPlaneStride + size_t(kS * y + r) * a.iOutWidth +
                 size_t(kS) * run.x;
#pragma GCC unroll 6
    for (int q = 0; q < R; ++q) {
      const int32_t pixels = kWhole ? kLanes : std::min(run.count - q * kLanes, kLanes);
      float* at = out + size_t(kS) * q * kLanes;
      if (kWhole || pixels == kLanes) {
        hn::StoreInterleaved2(acc[kS * r][q], acc[kS * r + 1][q], d, at);
        continue;
      }
      alignas(64) float part[kS * hn::MaxLanes(D())];
      hn::StoreInterleaved2(acc[kS * r][q], acc[kS * r + 1][q], d, part);
      std::memcpy(at, part, sizeof(float) * kS * pixels);
    }
  }
}

// Every output channel of the run, with the next run's pixels fetched along the way.
template <int R, bool kWhole>
void Blocks(const DeConvKernelArgs_FL& a, const Run& run, int32_t y, NextRun next) {
  const int32_t per_block = (a.iInpChnl + a.iOutChnl - 1) / a.iOutChnl;
  for (int32_t o = 0; o < a.iOutChnl; ++o) {
    next.Fetch((o + 1) * per_block);
    Block<R, kWhole>(a, run, y, o);
  }
}

// Blocks<R, whole> by whole and R - 1, so that a run's last vectors take only the blocks they
// fill, and a run of whole vectors stores them straight.
using BlocksFn = void (*)(const DeConvKernelArgs_FL&, const Run&, int32_t, NextRun);
template <bool kWhole, size_t... R>
constexpr std::array<BlocksFn, sizeof...(R)> BlocksByVectors(std::index_sequence<R...>) {
  return {&Blocks<static_cast<int>(R) + 1, kWhole>...};
}
constexpr std::array<BlocksFn, kRun> kBlocks[2] = {
    BlocksByVectors<false>(std::make_index_sequence<kRun>()),
    BlocksByVectors<true>(std::make_index_sequence<kRun>())};

// The bias where no pixel reaches: columns past the full result, rows past it and the tail of
// each plane.
void PresetOutside(const DeConvKernelArgs_FL& a, int32_t o) {
  const float bias = a.pfBias != nullptr ? a.pfBias[o] : 0.0f;
  float* plane = a.pfOutData + size_t(o) * a.iOutPlaneStride;
  const int32_t full_h = kS * a.iInpHeight, full_w = kS * a.iInpWidth;
  for (int32_t row = 0; row < std::min(full_h, a.iOutHeight); ++row)
    std::fill(plane + size_t(row) * a.iOutWidth + full_w, plane + size_t(row + 1) * a.iOutWidth,
              bias);
  std::fill(plane + size_t(std::min(full_h, a.iOutHeight)) * a.iOutWidth, plane + a.iOutPlaneStride,
            bias);
}

void Preset(const DeConvKernelArgs_FL* args) {
  for (int32_t o = 0; o < args->iOutChnl; ++o) PresetOutside(*args, o);
}

// Input rows y0 .. y1 - 1, every output channel: the output rows they reach, columns up to the
// full result's.
void Rows(const DeConvKernelArgs_FL* args, int32_t y0, int32_t y1) {
  const DeConvKernelArgs_FL& a = *args;
  if (y0 >= y1 || a.iInpWidth <= 0 || a.iOutChnl <= 0) return;
  const size_t plane = size_t(a.iInpPlaneStride);
  auto packed = hwy::AllocateAligned<float>(size_t(a.iInpChnl) * kRunPixels);
  std::fill_n(packed.get(), size_t(a.iInpChnl) * kRunPixels, 0.0f);
  for (int32_t y = y0; y < y1; ++y) {
    const float* row = a.pfInpData + size_t(y) * a.iInpWidth;
    for (int32_t x = 0; x < a.iInpWidth; x += kRunPixels) {
      const int32_t count = std::min(kRunPixels, a.iInpWidth - x);
      for (int32_t i = 0; i < a.iInpChnl; ++i)
        std::copy_n(row + i * plane + x, count, packed.get() + size_t(i) * kRunPixels);
      // The next run: further along this row, else the next row's first, within the range.
      const int32_t next_x = x + kRunPixels < a.iInpWidth ? x + kRunPixels : 0;
      const float* after = next_x > 0 ? row + next_x : y + 1 < y1 ? row + a.iInpWidth : nullptr;
      const int32_t next_count = std::min(kRunPixels, a.iInpWidth - next_x);
      const NextRun next = {after, plane, next_count, a.iInpChnl};
      const Run run = {packed.get(), x, count};
      kBlocks[count % kLanes == 0][(count + kLanes - 1) / kLanes - 1](a, run, y, next);
    }
  }
}

void HtpDeConv2x2s2(const DeConvKernelArgs_FL* a) {
  Preset(a);
  Rows(a, 0, a->iInpHeight);
}

constexpr orvnn::DeConvRowKernels_FL kHtpDeConv2x2s2Rows = {HtpDeConv2x2s2, &Preset, &Rows};

}  // namespace

orvnn::DeConvFloatCall WithHtpDeConvKernel(const orvnn::DeConvFloatCall& call) {
  if (call.kernel != orvnn::mf_OrvN_DeConv2x2s2_Neon_FL) return call;
  orvnn::DeConvFloatCall own = call;
  own.kernel = HtpDeConv2x2s2;
  if (own.rows != nullptr) own.rows = &kHtpDeConv2x2s2Rows;
  return own;
}

}  // namespace dl::devices
