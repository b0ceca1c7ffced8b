// Rows of the convolution kernels, one thread, 64 to 64 channels at 96 x 96, and the 3x3
// stride-2, 1x1 and 2x2 transposed float kernels at the networks' own layers as well. Each float
// row reports its share of the fused multiply-add peak at the vector width its kernel uses,
// measured in the same run, and how many times as fast as a plain loop over the same layer it
// is.
#include <hwy/highway.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench.h"
#include "devices/htp_deconv2x2.h"
#include "orvnn/cpu/conv/border.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/deconv_bank.h"
#include "orvnn/cpu/conv/deconv_op.h"
#include "orvnn/cpu/conv/kernel_bank_fl.h"
#include "orvnn/cpu/conv/kernel_bank_u8.h"
#include "orvnn/cpu/conv/reference_conv.h"
#include "orvnn/cpu/conv/weights_layout.h"
#include "orvnn/cpu/conv/winograd.h"

namespace dl::bench {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using orvnn::ConvCacheArgs_FL;

// The default layer. PlainLoop and the 8-bit rows are written against these two constants, while
// MakeBuffers takes them as defaults that the network rows override.
constexpr int kChannels = 64, kSize = 96;
// Size of the block handed to the cached kernels as pCache, 1 MiB for float and 8-bit alike.
constexpr int kCacheBytes = 1 << 20;

using Clock = std::chrono::steady_clock;

// The fastest of `calls` calls: the machine's other work only ever adds time.
template <class F>
double SecondsPerCall(F&& f, int calls) {
  // An untimed call first, so that cold caches and first-touched pages stay out of the figure; f
  // therefore runs calls + 1 times.
  f();
  double best = 1e30;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// The fold expands to one multiply-add for each chain, c = c * m + a, with the index a
// compile-time constant. Each chain depends on its own last value alone, so the chains can overlap
// in the pipeline.
template <class V, size_t... I>
HWY_INLINE void Step(V (&c)[sizeof...(I)], V m, V a, std::index_sequence<I...>) {
  ((c[I] = hn::MulAdd(c[I], m, a)), ...);
}

// Multiply-adds per second (lanes counted) of independent chains in vectors of `D`, enough
// of them to hide the latency; the chains are locals indexed by constants, so they stay in
// registers.
template <class D>
HWY_NOINLINE double PeakOf(D d) {
  constexpr long kSteps = 1'000'000;
  // Two multiply-adds started a cycle at a latency of four cycles need eight chains in flight;
  // twelve leave a margin, and with m and a they make 14 vectors, which still fit where there are
  // 16 vector registers.
  constexpr size_t kChains = 12;
  // A factor just under one and a tiny addend pull the chains slowly towards about 1e-7 / 1e-6 =
  // 0.1. Starting from 1 to 12, they neither overflow nor sink to denormals, which could slow the
  // arithmetic and lower the peak.
  const auto m = hn::Set(d, 0.999999f), a = hn::Set(d, 1e-7f);
  double best = 1e30;
  float sink = 0.0f;
  for (int call = 0; call < 20; ++call) {
    hn::Vec<D> c[kChains];
    // Distinct starting values keep the chains from being the same computation, which a compiler
    // could merge into one.
    for (size_t i = 0; i < kChains; ++i) c[i] = hn::Set(d, 1.0f + float(i));
    const auto start = Clock::now();
    for (long s = 0; s < kSteps; ++s) Step(c, m, a, std::make_index_sequence<kChains>());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    // One lane of each chain goes into the sink, outside the timed part, so that the loop has a
    // visible result and can't be removed.
    for (size_t i = 0; i < kChains; ++i) sink += hn::GetLane(c[i]);
  }
  benchmark::DoNotOptimize(sink);
  // With four lanes a call does 12 * 4 * 1,000,000 = 48 million multiply-adds; at a best time of 1
  // ms that would be 48 billion a second.
  return double(kChains) * double(hn::Lanes(d)) * kSteps / best;
}

// The peak of four-lane vectors (the depthwise and stride-4 kernels, and every kernel on arm64).
double FmaPeak() {
  // A local static: the peak is measured at the first call and reused for the rest of the process.
  // The rows ask for it after their timed loops, so the measurement does not fall into a row's
  // time.
  static const double peak = PeakOf(hn::CappedTag<float, 4>());
  return peak;
}

// The peak of the widest vectors, which the cached kernels' tiles and products and the general
// operator's ordinary kernels use.
double WideFmaPeak() {
  // Cached in the same way as FmaPeak, and measured separately because the lane count, and
  // possibly the clock at that width, differ.
  static const double peak = PeakOf(hn::ScalableTag<float>());
  return peak;
}

// One cached float layer. The rows fill it by position, so the order of the fields is part of the
// macros' contract. The kernel is square with a side of 1 or 3; MakeBuffers sizes the weights for
// those shapes.
struct Layer {
  int kernel, stride, pad;
  bool depthwise;
  void (*run)(ConvCacheArgs_FL*);
  bool winograd = false;  // weights in layout 38; the FMA share counts the direct products
  bool wide = false;      // row tiles of the widest vectors
};

// Owns the memory of one layer. ArgsOf hands out raw pointers into these vectors, so the struct
// has to outlive the arguments and its vectors must not be resized in between.
struct Buffers {
  std::vector<float> in, out, weights, bias, scratch;
  std::vector<uint8_t> cache;
  int cin, cout, size;  // channels, and the input's height and width
  int oh, ow, padded;
};

// Sizes a layer's memory from its input side. For 3x3, stride 2, pad 1 on 96: padded is 98 and the
// output side (98 - 3) / 2 + 1 = 48.
Buffers MakeBuffers(const Layer& l, int cin = kChannels, int cout = kChannels, int size = kSize) {
  Buffers b;
  b.cin = cin;
  b.cout = cout;
  b.size = size;
  b.padded = size + 2 * l.pad;
  b.oh = b.ow = (b.padded - l.kernel) / l.stride + 1;
  b.in.assign(size_t(cin) * size * size, 0.5f);
  // Planes are rounded up to a multiple of four floats, as in 25 to 28. ArgsOf repeats this
  // formula for i32OutPlane; if the two differ, the kernel's last channels land in the wrong place
  // or past the end.
  b.out.assign(size_t(cout) * ((b.oh * b.ow + 3) / 4 * 4), 0.0f);
  // The tests go in order: Winograd first, then depthwise with nine taps a channel, then 1x1, and
  // 3x3 for the rest. Except for depthwise, the library gives the count, since its packed layouts
  // need not match the natural number of weights.
  const size_t weights = l.winograd      ? orvnn::WinogradElements(cin, cout)
                         : l.depthwise   ? size_t(cout) * 9
                         : l.kernel == 1 ? size_t(orvnn::PointwiseWeights(cin, cout).Elements(cin))
                                         : size_t(orvnn::Direct3x3Weights(cin, cout).Elements(cin));
  b.weights.resize(weights);
  // Values between -0.1 and 0.1 are written straight into the kernel's own layout, with no packing
  // step. That suffices because the row measures time and compares no outputs.
  for (size_t i = 0; i < weights; ++i) b.weights[i] = std::sin(float(i)) * 0.1f;
  b.bias.assign(cout, 0.25f);
  // Room for the input with its border: cin planes of padded x padded, rounded up to four floats,
  // and four floats more at the end.
  b.scratch.assign(size_t(cin) * ((b.padded * b.padded + 3) / 4 * 4) + 4, 0.0f);
  b.cache.assign(kCacheBytes, 0);
  return b;
}

// Describes the buffers to a kernel. The kernels take a pointer to non-const arguments, so the
// callers build a fresh set for each call instead of reusing one.
ConvCacheArgs_FL ArgsOf(const Layer& l, Buffers& b) {
  return {.pfIn = b.in.data(),
          .i32InC = b.cin,
          .i32InH = b.size,
          .i32InW = b.size,
          .i32InPlane = b.size * b.size,
          .pfOut = b.out.data(),
          .i32OutC = b.cout,
          .i32OutH = b.oh,
          .i32OutW = b.ow,
          .i32OutPlane = (b.oh * b.ow + 3) / 4 * 4,
          .pfWeight = b.weights.data(),
          .pfBias = b.bias.data(),
          .i32BiasTerm = 1,
          .i32PadLeft = l.pad,
          .i32PadTop = l.pad,
          .i32PadRight = l.pad,
          .i32PadBottom = l.pad,
          .fPadValue = 0.0f,
          .fClipMax = 6.0f,
          .pfSlope = nullptr,
          .i32ActType = 1,
          .pCache = b.cache.data(),
          .pScratch = b.scratch.data()};
}

// The layer as a plain loop: zero-padded input read with bounds tests, weights in their
// natural order, one fused multiply-add per product.
void PlainLoop(const Layer& l, const Buffers& b, std::vector<float>& out,
               const std::vector<float>& weights) {
  // Channels and input size come from the constants here, not from the buffers, so this loop fits
  // layers made with MakeBuffers' defaults. The network rows, with other sizes, go without it.
  const int group_in = l.depthwise ? 1 : kChannels, k = l.kernel;
  for (int o = 0; o < kChannels; ++o)
    for (int y = 0; y < b.oh; ++y)
      for (int x = 0; x < b.ow; ++x) {
        float acc = b.bias[o];
        for (int i = 0; i < group_in; ++i) {
          // A depthwise output reads the one input channel with its own number; an ordinary output
          // sums over all 64.
          const int ic = l.depthwise ? o : i;
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx) {
              const int iy = y * l.stride + ky - l.pad, ix = x * l.stride + kx - l.pad;
              // Skipping a tap outside the input equals multiplying by a zero border. With pad 1,
              // output row 0 puts tap row 0 at iy = -1, which is dropped.
              if (iy < 0 || iy >= kSize || ix < 0 || ix >= kSize) continue;
              acc = std::fma(weights[((size_t(o) * group_in + i) * k + ky) * k + kx],
                             b.in[(size_t(ic) * kSize + iy) * kSize + ix], acc);
            }
        }
        // Planes are packed with no rounding, unlike the kernels' output, so the caller passes a
        // buffer of its own. Negative sums become 0.
        out[(size_t(o) * b.oh + y) * b.ow + x] = acc > 0 ? acc : 0;
      }
}

// Runs a layer twice over: in the benchmark's loop for the reported time, then through
// SecondsPerCall for the counters, because a ratio needs a best time taken in the same way on both
// sides.
void ConvRow(benchmark::State& state, Layer l) {
  Buffers b = MakeBuffers(l);
  for (auto _ : state) {
    ConvCacheArgs_FL a = ArgsOf(l, b);
    l.run(&a);
    benchmark::DoNotOptimize(b.out.data());
  }
  const double seconds = SecondsPerCall(
      [&] {
        ConvCacheArgs_FL a = ArgsOf(l, b);
        l.run(&a);
      },
      9);
  std::vector<float> plain_out(size_t(kChannels) * b.oh * b.ow);
  // The plain loop gets weights of its own in natural order, since those in the buffers are laid
  // out and counted for the kernel.
  const std::vector<float> plain_weights(
      size_t(kChannels) * (l.depthwise ? 1 : kChannels) * l.kernel * l.kernel, 0.01f);
  const double plain = SecondsPerCall([&] { PlainLoop(l, b, plain_out, plain_weights); }, 2);
  // For 64 to 64 channels, 3x3, 96 x 96 outputs this is 64 * 64 * 9 * 9216 = 339,738,624 products.
  // Winograd does the layer with fewer multiplications than that, so its share can pass 1.
  const double fmas =
      double(kChannels) * (l.depthwise ? 1 : kChannels) * l.kernel * l.kernel * b.oh * b.ow;
  // The peak must be of the same vector width as the kernel's; set against four lanes, a kernel on
  // wider vectors would show too large a share.
  state.counters["of_fma_peak"] = fmas / seconds / (l.wide ? WideFmaPeak() : FmaPeak());
  state.counters["x_plain_loop"] = plain / seconds;
}

// The 8-bit counterpart of Layer, also filled by position. It has no flag for wide vectors, as
// QuantRow measures its layers against the four-lane peak.
struct QuantLayer {
  int kernel, stride, pad;
  bool depthwise;
  void (*run)(orvnn::ConvCacheArgs_U8*);
  bool winograd = false;  // 16-bit coefficients of layout 38
};

// The 8-bit layer against a plain integer loop with bounds tests; rows of 96 bytes (a
// multiple of 8) so that pitch and width agree.
void QuantRow(benchmark::State& state, QuantLayer l) {
  // o is the output's side, 96 at stride 1 and 48 at stride 2 for the 3x3 layers. The pitch rounds
  // it up to 8 bytes, which leaves both as they are.
  const int padded = kSize + 2 * l.pad, o = (padded - l.kernel) / l.stride + 1;
  const int pitch = (o + 7) / 8 * 8;
  std::vector<uint8_t> in(size_t(kChannels) * kSize * kSize, 100),
      out(size_t(kChannels) * o * pitch);
  // Winograd coefficients take two bytes each, hence the doubled count; bytes of 1 make each
  // coefficient 257. The direct layouts get the natural count plus 4 * 9 * 64 = 2304 bytes of
  // slack, filled with 130, which is 2 above the weight zero point.
  std::vector<uint8_t> weights(
      l.winograd ? 2 * orvnn::WinogradElements(kChannels, kChannels)
                 : size_t(kChannels) * (l.depthwise ? 1 : kChannels) * l.kernel * l.kernel +
                       4 * 9 * kChannels,
      l.winograd ? 1 : 130);
  // Rows of the bordered input are rounded up to 8 bytes: a padded side of 98 takes 104 bytes a
  // row, with 16 bytes more at the end of the block.
  std::vector<uint8_t> scratch(size_t(kChannels) * padded * ((padded + 7) / 8 * 8) + 16);
  std::vector<uint8_t> cache(kCacheBytes);
  std::vector<int32_t> bias(kChannels, 1000);
  // Builds the arguments anew for each call, as ArgsOf does for float. The multiplier 1 << 10 with
  // shift 20 scales sums by 1 / 1024, and the plain loop below repeats these numbers as literals,
  // so both must change together.
  const auto args = [&] {
    return orvnn::ConvCacheArgs_U8{.pu8In = in.data(),
                                   .i32InC = kChannels,
                                   .i32InH = kSize,
                                   .i32InW = kSize,
                                   .i32InPitch = kSize,
                                   .i32InPlane = kSize * kSize,
                                   .pu8Out = out.data(),
                                   .i32OutC = kChannels,
                                   .i32OutH = o,
                                   .i32OutW = o,
                                   .i32OutPitch = pitch,
                                   .i32OutPlane = o * pitch,
                                   .i32BiasTerm = 1,
                                   .pu8Weight = weights.data(),
                                   .pi32Bias = bias.data(),
                                   .u8WeightZero = 128,
                                   .u8OutZero = 10,
                                   .u8InZero = 0,
                                   .i32QuantMul = 1 << 10,
                                   .i32QuantShift = 20,
                                   .i32PadLeft = l.pad,
                                   .i32PadTop = l.pad,
                                   .i32PadRight = l.pad,
                                   .i32PadBottom = l.pad,
                                   .u8PadValue = 0,
                                   .pCache = cache.data(),
                                   .pScratch = scratch.data()};
  };
  for (auto _ : state) {
    auto a = args();
    l.run(&a);
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = SecondsPerCall(
      [&] {
        auto a = args();
        l.run(&a);
      },
      9);
  const int group_in = l.depthwise ? 1 : kChannels, k = l.kernel;
  const double plain = SecondsPerCall(
      [&] {
        for (int oc = 0; oc < kChannels; ++oc)
          for (int y = 0; y < o; ++y)
            for (int x = 0; x < o; ++x) {
              // Inside the picture, an ordinary 3x3 layer on the direct weights sums 576 products
              // of 2 * 100 onto the bias 1000, giving 116,200.
              int64_t acc = bias[oc];
              for (int i = 0; i < group_in; ++i)
                for (int ky = 0; ky < k; ++ky)
                  for (int kx = 0; kx < k; ++kx) {
                    const int iy = y * l.stride + ky - l.pad, ix = x * l.stride + kx - l.pad;
                    if (iy < 0 || iy >= kSize || ix < 0 || ix >= kSize) continue;
                    acc += (weights[((size_t(oc) * group_in + i) * k + ky) * k + kx] - 128) *
                           in[(size_t(l.depthwise ? oc : i) * kSize + iy) * kSize + ix];
                  }
              // Multiplies by 1024, adds half of 2^20 to round, shifts, then adds the output zero
              // point. The sum 116,200 gives 113.48, so 113, and with the zero point 123; the
              // clamp then keeps the result within a byte.
              const int64_t t = ((acc * 1024 + (1 << 19)) >> 20) + 10;
              out[(size_t(oc) * o + y) * pitch + x] = uint8_t(std::clamp<int64_t>(t, 0, 255));
            }
      },
      1);
  // A ratio of times, plain over kernel, so larger is better. The plain loop had one untimed and
  // one timed run, the kernel one and nine.
  state.counters["x_plain_loop"] = plain / seconds;
  // Each 8-bit product is one 32-bit lane's multiply-add, four lanes a vector.
  const double macs = double(kChannels) * group_in * k * k * o * o;
  state.counters["of_fma_peak"] = macs / seconds / FmaPeak();
}

// A row of one layer record, timed in milliseconds.
#define LAYER_ROW(row, name, ...) \
  BENCHMARK_CAPTURE(row, name, __VA_ARGS__)->Unit(benchmark::kMillisecond)
// The name is plain text that BENCHMARK_CAPTURE turns into a string after the row function's name
// and a slash. It may hold spaces but no comma, which would end the name and shift the layer's
// fields.
#define QUANT_ROW(name, ...) LAYER_ROW(QuantRow, name, QuantLayer{__VA_ARGS__})
#define CONV_ROW(name, ...) LAYER_ROW(ConvRow, name, Layer{__VA_ARGS__})

// The values are kernel side, stride, pad, depthwise and the kernel function; a trailing true
// marks Winograd. The 96x96 in these names is the input.
QUANT_ROW(conv u8 3x3 stride 1 64ch 96x96, 3, 1, 1, false,
          &orvnn::mf_OrvN_ConvCache_3x3S1_L36_Neon_U8);
QUANT_ROW(conv u8 3x3 stride 1 Winograd 64ch 96x96, 3, 1, 1, false,
          &orvnn::mf_OrvN_ConvCache_3x3S1_L38_Neon_U8, true);
QUANT_ROW(conv u8 1x1 64ch 96x96, 1, 1, 0, false, &orvnn::mf_OrvN_ConvCache_1x1_Neon_U8);
// At stride 2 the output is 48 x 48, so the layer has a quarter of the products of its stride-1
// counterpart.
QUANT_ROW(conv u8 3x3 stride 2 64ch 96x96, 3, 2, 1, false, &orvnn::mf_OrvN_ConvCache_3x3S2_Neon_U8);
QUANT_ROW(conv u8 depthwise 3x3 stride 1 64ch 96x96, 3, 1, 1, true,
          &orvnn::mf_OrvN_ConvCache_DW3x3S1_Neon_U8);
QUANT_ROW(conv u8 depthwise 3x3 stride 2 64ch 96x96, 3, 2, 1, true,
          &orvnn::mf_OrvN_ConvCache_DW3x3S2_Neon_U8);

// The two trailing flags are Winograd and wide. The wide one has to be written for kernels on the
// widest vectors, which forces the Winograd one to be spelled out before it.
CONV_ROW(conv float 3x3 stride 1 64ch 96x96, 3, 1, 1, false,
         &orvnn::mf_OrvN_ConvCache_3x3S1_L36_Neon_FL, false, true);
CONV_ROW(conv float 3x3 stride 1 Winograd 64ch 96x96, 3, 1, 1, false,
         &orvnn::mf_OrvN_ConvCache_3x3S1_L38_Neon_FL, true, true);
CONV_ROW(conv float 1x1 64ch 96x96, 1, 1, 0, false, &orvnn::mf_OrvN_ConvCache_1x1_Neon_FL, false,
         true);
CONV_ROW(conv float 3x3 stride 2 64ch 96x96, 3, 2, 1, false,
         &orvnn::mf_OrvN_ConvCache_3x3S2_Neon_FL, false, true);
// The depthwise rows leave both flags at false, which measures them against the four-lane peak.
CONV_ROW(conv float depthwise 3x3 stride 1 64ch 96x96, 3, 1, 1, true,
         &orvnn::mf_OrvN_ConvCache_DW3x3S1_Neon_FL);
CONV_ROW(conv float depthwise 3x3 stride 2 64ch 96x96, 3, 2, 1, true,
         &orvnn::mf_OrvN_ConvCache_DW3x3S2_Neon_FL);

// The networks' own layers on the cached kernels, timed like the rows above, against the widest
// vectors' peak: the stride-2 layers of the denoiser (a 512 x 512 tile) and of the segmentation
// networks (a 384 x 384 picture), and the segmentation networks' 1x1 layers; Cin to Cout
// channels at an output of `size` x `size`, pad 1 at stride 2.
struct NetLayer {
  // The size is the output's side, unlike kSize, which is the input's. Kernel 1 stands for a
  // stride-1 layer without padding; another value makes NetLayerRow build the 3x3 stride-2 layer.
  int kernel, cin, cout, size;
};

// Turns the short record into a full Layer and times it like ConvRow, but without the plain loop,
// which is tied to 64 channels and a 96 x 96 input.
void NetLayerRow(benchmark::State& state, NetLayer s) {
  const Layer l = s.kernel == 1
                      ? Layer{1, 1, 0, false, &orvnn::mf_OrvN_ConvCache_1x1_Neon_FL, false, true}
                      : Layer{3, 2, 1, false, &orvnn::mf_OrvN_ConvCache_3x3S2_Neon_FL, false, true};
  // The input side is the stride times the output side. For 256 at stride 2 it is 512, and
  // MakeBuffers gets back (514 - 3) / 2 + 1 = 256.
  Buffers b = MakeBuffers(l, s.cin, s.cout, l.stride * s.size);
  const auto call = [&] {
    ConvCacheArgs_FL a = ArgsOf(l, b);
    l.run(&a);
  };
  for (auto _ : state) {
    call();
    benchmark::DoNotOptimize(b.out.data());
  }
  const double seconds = SecondsPerCall(call, 9);
  // The first denoiser row comes to 16 * 32 * 9 * 256 * 256 = 301,989,888 products a call.
  const double fmas = double(s.cin) * s.cout * l.kernel * l.kernel * b.oh * b.ow;
  state.counters["of_fma_peak"] = fmas / seconds / WideFmaPeak();
}

// These two macros supply the kernel side, so a row gives just input channels, output channels and
// output side, which must agree with the text of its name.
#define STRIDE2_ROW(name, ...) LAYER_ROW(NetLayerRow, name, NetLayer{3, __VA_ARGS__})
#define POINTWISE_ROW(name, ...) LAYER_ROW(NetLayerRow, name, NetLayer{1, __VA_ARGS__})

STRIDE2_ROW(conv float 3x3 stride 2 denoiser 16 to 32ch 256x256, 16, 32, 256);
STRIDE2_ROW(conv float 3x3 stride 2 denoiser 32 to 64ch 128x128, 32, 64, 128);
STRIDE2_ROW(conv float 3x3 stride 2 denoiser 64 to 96ch 64x64, 64, 96, 64);
STRIDE2_ROW(conv float 3x3 stride 2 segmentation 3 to 16ch 192x192, 3, 16, 192);
STRIDE2_ROW(conv float 3x3 stride 2 segmentation 16 to 32ch 96x96, 16, 32, 96);
STRIDE2_ROW(conv float 3x3 stride 2 segmentation 32 to 64ch 48x48, 32, 64, 48);
STRIDE2_ROW(conv float 3x3 stride 2 segmentation 64 to 96ch 24x24, 64, 96, 24);
STRIDE2_ROW(conv float 3x3 stride 2 segmentation 96 to 128ch 12x12, 96, 128, 12);
// At 1x1 the stride is 1, so input and output have the same side.
POINTWISE_ROW(conv float 1x1 segmentation 32 to 32ch 96x96, 32, 32, 96);
POINTWISE_ROW(conv float 1x1 segmentation 80 to 32ch 96x96, 80, 32, 96);
POINTWISE_ROW(conv float 1x1 segmentation 32 to 3ch 96x96, 32, 3, 96);
POINTWISE_ROW(conv float 1x1 segmentation 64 to 64ch 48x48, 64, 64, 48);
POINTWISE_ROW(conv float 1x1 segmentation 128 to 48ch 48x48, 128, 48, 48);
POINTWISE_ROW(conv float 1x1 segmentation 96 to 96ch 24x24, 96, 96, 24);
POINTWISE_ROW(conv float 1x1 segmentation 224 to 64ch 24x24, 224, 64, 24);
POINTWISE_ROW(conv float 1x1 segmentation 96 to 288ch 24x24, 96, 288, 24);
POINTWISE_ROW(conv float 1x1 segmentation 288 to 96ch 24x24, 288, 96, 24);
POINTWISE_ROW(conv float 1x1 segmentation 128 to 128ch 12x12, 128, 128, 12);

// A layer of the general operator as the operator runs it: a depthwise layer channel by
// channel, an ordinary one as one group; the zero border copied, then the shape's kernel;
// against the reference routine that took these layers before.
struct BankLayer {
  // A layer of the general operator: height and width may differ, but stride, dilation and pad
  // apply to both directions, and the pad to all four sides. Depthwise is the default, so ordinary
  // rows end in false.
  int kh, kw, stride, dilation, pad;
  bool depthwise = true;
};

// Shared by the float and 8-bit rows, which differ in the row function they pass.
#define BANK(row, name, ...) LAYER_ROW(row, name, BankLayer{__VA_ARGS__})

void BankRow(benchmark::State& state, BankLayer l) {
  // The side of the input with its border. The kernels are given this size, whereas the reference
  // routine gets the bare 96 x 96 input and the pads.
  const int h = kSize + 2 * l.pad, w = h;
  // A dilated kernel spans (k - 1) * dilation + 1 values. For 3x3 at dilation 2 and pad 2 that is
  // 5 on a side of 100, so 96 outputs. The 7x6 layer at pad 3 gives 96 rows of 97.
  const int oh = (h - (l.kh - 1) * l.dilation - 1) / l.stride + 1;
  const int ow = (w - (l.kw - 1) * l.dilation - 1) / l.stride + 1;
  // Rounded up to four floats: the 2x2 layer's 95 * 95 = 9025 outputs take a plane of 9028.
  const int out_plane = (oh * ow + 3) / 4 * 4;
  // The library gives this size in bytes for one channel; dividing makes it the distance in floats
  // between bordered channels, used by the border copy and the kernel alike.
  const int padded_plane = int(orvnn::ReferencePaddedBytes(1, h, w) / sizeof(float));
  // Channels of one call: one for a depthwise layer, all of them for an ordinary one.
  const int calls = l.depthwise ? kChannels : 1, per_call = kChannels / calls;
  std::vector<float> in(size_t(kChannels) * kSize * kSize, 0.5f),
      out(size_t(kChannels) * out_plane);
  std::vector<float> weights(size_t(kChannels) * per_call * l.kh * l.kw);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = std::sin(float(i)) * 0.1f;
  const std::vector<float> bias(kChannels, 0.25f);
  std::vector<float> padded(size_t(padded_plane) * per_call + 4);
  std::vector<int32_t> taps(size_t(l.kh) * l.kw);
  // Looked up once, ahead of the timing. The result is called directly, so a row's shape has to be
  // one that the finder serves.
  const orvnn::ConvKernel_FL kernel =
      (l.depthwise ? orvnn::FindDepthwiseKernel_FL : orvnn::FindConvKernel_FL)(
          l.kh, l.kw, l.stride, l.stride, l.dilation, l.dilation);
  // The step in the weights from one call to the next: the taps alone for a depthwise layer, 64 *
  // 64 * taps for an ordinary one, whose single call starts at 0.
  const size_t call_weights = size_t(per_call) * per_call * l.kh * l.kw;
  const auto bank = [&] {
    for (int c = 0; c < calls; ++c) {
      const float* src = in.data() + size_t(c) * kSize * kSize;
      const orvnn::MakeBorderArgs_FL border = {
          src,   per_call, kSize, kSize,        kSize * kSize, 0, l.pad, l.pad,
          l.pad, l.pad,    0.0f,  padded_plane, padded.data()};
      // The copy is part of the measured time. Without a pad it is skipped and the kernel reads
      // the input itself, so the source pointer and the plane distance below have to switch
      // together.
      if (l.pad > 0 && orvnn::mf_OrvN_MakeBorder3D_Neon_FL(&border) != orvnn::kNnOk) return;
      const orvnn::ConvKernelArgs_FL a = {l.pad > 0 ? padded.data() : src,
                                          per_call,
                                          h,
                                          w,
                                          l.pad > 0 ? padded_plane : kSize * kSize,
                                          out.data() + size_t(c) * out_plane,
                                          per_call,
                                          oh,
                                          ow,
                                          out_plane,
                                          weights.data() + size_t(c) * call_weights,
                                          bias.data() + c,
                                          1};
      kernel(&a);
    }
  };
  // The same layer on the same weights and output buffer. The padded vector serves here as the
  // routine's working memory, and taps as its table with one entry for each kernel position.
  const auto reference = [&] {
    for (int c = 0; c < calls; ++c) {
      const orvnn::ReferenceConvArgs a = {.in = in.data() + size_t(c) * kSize * kSize,
                                          .in_c = per_call,
                                          .in_h = kSize,
                                          .in_w = kSize,
                                          .in_plane = kSize * kSize,
                                          .out = out.data() + size_t(c) * out_plane,
                                          .out_c = per_call,
                                          .out_h = oh,
                                          .out_w = ow,
                                          .out_plane = out_plane,
                                          .weights = weights.data() + size_t(c) * call_weights,
                                          .bias = bias.data() + c,
                                          .bias_flag = 1,
                                          .kh = l.kh,
                                          .kw = l.kw,
                                          .sh = l.stride,
                                          .sw = l.stride,
                                          .dh = l.dilation,
                                          .dw = l.dilation,
                                          .pad_top = l.pad,
                                          .pad_left = l.pad,
                                          .pad_bottom = l.pad,
                                          .pad_right = l.pad,
                                          .pad_type = 0,
                                          .pad_value = 0.0f,
                                          .taps = taps.data(),
                                          .padded = padded.data()};
      if (orvnn::mf_OrvN_Conv_C_FL(a) != orvnn::kNnOk) return;
    }
  };
  for (auto _ : state) {
    bank();
    benchmark::DoNotOptimize(out.data());
  }
  // The kernel gets more timed calls than the reference, and a depthwise layer more than an
  // ordinary one, which does 64 times the products for the same shape.
  const double seconds = SecondsPerCall(bank, l.depthwise ? 9 : 3);
  const double plain = SecondsPerCall(reference, l.depthwise ? 2 : 1);
  // The ordinary kernels step in the widest vectors, but for stride 4.
  const double peak = !l.depthwise && l.stride != 4 ? WideFmaPeak() : FmaPeak();
  // The products of the 64 outputs, each fed by per_call inputs: 1 when depthwise, 64 otherwise.
  // The time below them includes the border copy, which lowers the share of padded layers.
  state.counters["of_fma_peak"] =
      double(kChannels) * per_call * l.kh * l.kw * oh * ow / seconds / peak;
  state.counters["x_plain_loop"] = plain / seconds;
}

// The values after the name are kernel height, kernel width, stride, dilation and pad, then false
// for an ordinary layer.
#define BANK_ROW(name, ...) BANK(BankRow, name, __VA_ARGS__)

BANK_ROW(conv float depthwise 2x2 64ch 96x96, 2, 2, 1, 1, 0);
// A pad equal to the dilation keeps a 3x3 layer at 96 x 96, as in this row and the next.
BANK_ROW(conv float depthwise 3x3 dilation 2 64ch 96x96, 3, 3, 1, 2, 2);
BANK_ROW(conv float depthwise 3x3 dilation 4 64ch 96x96, 3, 3, 1, 4, 4);
BANK_ROW(conv float depthwise 5x5 stride 1 64ch 96x96, 5, 5, 1, 1, 2);
BANK_ROW(conv float depthwise 5x5 stride 2 64ch 96x96, 5, 5, 2, 1, 2);
BANK_ROW(conv float depthwise 7x6 64ch 96x96, 7, 6, 1, 1, 3);
BANK_ROW(conv float depthwise 7x7 stride 1 64ch 96x96, 7, 7, 1, 1, 3);
BANK_ROW(conv float depthwise 7x7 stride 2 64ch 96x96, 7, 7, 2, 1, 3);
// Ordinary layers of the general operator, 64 to 64 channels in one group.
BANK_ROW(conv float general 1x1 64ch 96x96, 1, 1, 1, 1, 0, false);
// Without padding, (96 - 1) / 2 + 1 = 48 outputs a side.
BANK_ROW(conv float general 1x1 stride 2 64ch 96x96, 1, 1, 2, 1, 0, false);
BANK_ROW(conv float general 1x3 64ch 96x96, 1, 3, 1, 1, 0, false);
BANK_ROW(conv float general 1x5 64ch 96x96, 1, 5, 1, 1, 0, false);
BANK_ROW(conv float general 1x7 64ch 96x96, 1, 7, 1, 1, 0, false);
BANK_ROW(conv float general 2x2 64ch 96x96, 2, 2, 1, 1, 0, false);
BANK_ROW(conv float general 2x2 stride 2 64ch 96x96, 2, 2, 2, 1, 0, false);
BANK_ROW(conv float general 3x1 64ch 96x96, 3, 1, 1, 1, 0, false);
BANK_ROW(conv float general 3x3 64ch 96x96, 3, 3, 1, 1, 1, false);
BANK_ROW(conv float general 3x3 dilation 2 64ch 96x96, 3, 3, 1, 2, 2, false);
// The border here is 16 wide, so the copied input grows to 128 x 128 and the kernel spans 33
// values.
BANK_ROW(conv float general 3x3 dilation 16 64ch 96x96, 3, 3, 1, 16, 16, false);
BANK_ROW(conv float general 3x3 stride 2 64ch 96x96, 3, 3, 2, 1, 1, false);
BANK_ROW(conv float general 4x4 stride 2 64ch 96x96, 4, 4, 2, 1, 1, false);
// Stride 4 gives 24 x 24 outputs, and BankRow switches to the four-lane peak for this row.
BANK_ROW(conv float general 4x4 stride 4 64ch 96x96, 4, 4, 4, 1, 0, false);
BANK_ROW(conv float general 5x1 64ch 96x96, 5, 1, 1, 1, 0, false);
BANK_ROW(conv float general 5x5 64ch 96x96, 5, 5, 1, 1, 2, false);
BANK_ROW(conv float general 5x5 stride 2 64ch 96x96, 5, 5, 2, 1, 2, false);
// On the padded side of 100 this gives (100 - 5) / 3 + 1 = 32 outputs a side, with the division
// rounding down.
BANK_ROW(conv float general 5x5 stride 3 64ch 96x96, 5, 5, 3, 1, 2, false);
BANK_ROW(conv float general 7x1 64ch 96x96, 7, 1, 1, 1, 0, false);
BANK_ROW(conv float general 7x7 64ch 96x96, 7, 7, 1, 1, 3, false);
BANK_ROW(conv float general 7x7 stride 2 64ch 96x96, 7, 7, 2, 1, 3, false);
BANK_ROW(conv float general 7x7 stride 3 64ch 96x96, 7, 7, 3, 1, 3, false);
BANK_ROW(conv float general 9x9 64ch 96x96, 9, 9, 1, 1, 4, false);

// The 8-bit kernels on a layer without padding (every output inside the input), an output
// channel a call as the operator calls them, against a plain 64-bit loop that tests each tap
// against the input's edges as the operator's border loop does.
void QuantBankRow(benchmark::State& state, BankLayer l) {
  // Worked out from the bare input, without reading the record's pad, which the rows give as 0. At
  // dilation 8 a 3x3 kernel spans 17 values, so 80 outputs a side remain.
  const int oh = (kSize - (l.kh - 1) * l.dilation - 1) / l.stride + 1;
  const int ow = (kSize - (l.kw - 1) * l.dilation - 1) / l.stride + 1;
  const int group_in = l.depthwise ? 1 : kChannels, plane = kSize * kSize;
  std::vector<uint8_t> in(size_t(kChannels) * plane), out(size_t(kChannels) * oh * ow);
  std::vector<uint8_t> weights(size_t(kChannels) * group_in * l.kh * l.kw);
  // Repeating patterns give inputs from 0 to 250 and weights from 0 to 240; less the weight zero
  // point 120, the weights run from -120 to 120, so both signs occur.
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 % 251);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = uint8_t(i * 11 % 241);
  // Multiplier, shift and output zero point: sums are scaled by 4096 / 2^20 = 1 / 256 and centred
  // on 128.
  const orvnn::Requantise rq = {1 << 12, 20, 128};
  // Separate variables because the arguments take the multiplier, shift and weight zero point by
  // pointer. There is one value of each, which goes with iPerChannelQuant at 0.
  const int32_t mul = rq.mul, shift = rq.shift, weight_zero = 120;
  const orvnn::ConvKernel_U8 kernel =
      (l.depthwise ? orvnn::FindDepthwiseKernel_U8 : orvnn::FindConvKernel_U8)(
          l.kh, l.kw, l.stride, l.stride, l.dilation, l.dilation);
  const size_t channel_weights = size_t(group_in) * l.kh * l.kw;
  const std::vector<int32_t> bias(kChannels, 1000);
  // Two output planes of 32-bit sums, passed to the ordinary kernels; the depthwise ones get a
  // null pointer instead.
  std::vector<int32_t> acc(2 * size_t(oh) * ow);
  // One call for the depthwise layer, one for the single group of the ordinary one.
  const auto bank = [&] {
    // Clearing is inside the timed call, so the ordinary layers' figures include it.
    if (!l.depthwise) std::fill(acc.begin(), acc.end(), 0);
    const orvnn::ConvKernelArgs_U8 a = {.pu8InpData = in.data(),
                                        .iInpChnl = group_in,
                                        .iInpHeight = kSize,
                                        .iInpWidth = kSize,
                                        .iInpPitch = kSize,
                                        .iInpPlaneStride = plane,
                                        .pu8OutData = out.data(),
                                        .iOutChnl = kChannels,
                                        .iOutHeight = oh,
                                        .iOutWidth = ow,
                                        .iOutPitch = ow,
                                        .iOutPlaneStride = oh * ow,
                                        .iHasBias = 1,
                                        .pu8Weight = weights.data(),
                                        .pi32Bias = bias.data(),
                                        .u8OutZeroPoint = 128,
                                        .pi32Multiplier = &mul,
                                        .pi32Shift = &shift,
                                        .pi32WeightZeroPoint = &weight_zero,
                                        .pi32AccBuf = l.depthwise ? nullptr : acc.data(),
                                        .iPerChannelQuant = 0};
    (void)kernel(&a);
  };
  const auto plain = [&] {
    for (int c = 0; c < kChannels; ++c)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
          // The literals 1000 here and 120 below repeat the bias and weight_zero given to the
          // kernel and have to change with them.
          int64_t acc = 1000;
          for (int i = 0; i < group_in; ++i) {
            const uint8_t* src = in.data() + size_t(l.depthwise ? c : i) * plane;
            const uint8_t* w =
                weights.data() + size_t(c) * channel_weights + size_t(i) * l.kh * l.kw;
            for (int r = 0; r < l.kh; ++r)
              for (int q = 0; q < l.kw; ++q) {
                const int iy = y * l.stride + r * l.dilation, ix = x * l.stride + q * l.dilation;
                // With no padding the test holds at each tap: for 7x7 at stride 3 the last row
                // read is 29 * 3 + 6 = 93, inside 96. Its cost is what the comparison is after.
                const int v = iy < kSize && ix < kSize ? src[size_t(iy) * kSize + ix] : 0;
                acc += int64_t{w[r * l.kw + q] - 120} * v;
              }
          }
          out[(size_t(c) * oh + y) * ow + x] = rq.Wide(acc);
        }
  };
  for (auto _ : state) {
    bank();
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = SecondsPerCall(bank, l.depthwise ? 9 : 3);
  // The plain loop is run once untimed and once timed.
  state.counters["x_plain_loop"] = SecondsPerCall(plain, 1) / seconds;
  // The bank's lanes are full-width 32-bit multiply-adds.
  state.counters["of_fma_peak"] =
      double(kChannels) * group_in * l.kh * l.kw * oh * ow / seconds / WideFmaPeak();
}

// Takes the same values as BANK_ROW; the pad stays 0 here.
#define QUANT_BANK_ROW(name, ...) BANK(QuantBankRow, name, __VA_ARGS__)

QUANT_BANK_ROW(conv u8 depthwise 2x2 64ch 96x96, 2, 2, 1, 1, 0);
QUANT_BANK_ROW(conv u8 depthwise 3x3 dilation 2 64ch 96x96, 3, 3, 1, 2, 0);
QUANT_BANK_ROW(conv u8 depthwise 5x5 stride 1 64ch 96x96, 5, 5, 1, 1, 0);
QUANT_BANK_ROW(conv u8 depthwise 5x5 stride 2 64ch 96x96, 5, 5, 2, 1, 0);
QUANT_BANK_ROW(conv u8 depthwise 7x6 64ch 96x96, 7, 6, 1, 1, 0);
QUANT_BANK_ROW(conv u8 depthwise 7x7 stride 2 64ch 96x96, 7, 7, 2, 1, 0);
// Ordinary layers of the general operator, 64 to 64 channels in one group.
QUANT_BANK_ROW(conv u8 general 1x1 64ch 96x96, 1, 1, 1, 1, 0, false);
QUANT_BANK_ROW(conv u8 general 1x1 stride 2 64ch 96x96, 1, 1, 2, 1, 0, false);
QUANT_BANK_ROW(conv u8 general 1x7 64ch 96x96, 1, 7, 1, 1, 0, false);
QUANT_BANK_ROW(conv u8 general 2x2 stride 2 64ch 96x96, 2, 2, 2, 1, 0, false);
QUANT_BANK_ROW(conv u8 general 3x1 64ch 96x96, 3, 1, 1, 1, 0, false);
QUANT_BANK_ROW(conv u8 general 3x3 64ch 96x96, 3, 3, 1, 1, 0, false);
QUANT_BANK_ROW(conv u8 general 3x3 dilation 8 64ch 96x96, 3, 3, 1, 8, 0, false);
QUANT_BANK_ROW(conv u8 general 3x3 stride 2 64ch 96x96, 3, 3, 2, 1, 0, false);
// 24 x 24 outputs, and unlike the float row of this shape it is measured against the widest
// vectors.
QUANT_BANK_ROW(conv u8 general 4x4 stride 4 64ch 96x96, 4, 4, 4, 1, 0, false);
QUANT_BANK_ROW(conv u8 general 5x5 64ch 96x96, 5, 5, 1, 1, 0, false);
QUANT_BANK_ROW(conv u8 general 7x7 stride 3 64ch 96x96, 7, 7, 3, 1, 0, false);
QUANT_BANK_ROW(conv u8 general 9x9 64ch 96x96, 9, 9, 1, 1, 0, false);

// A deconvolution layer of the common shapes on its kernel, 64 to 64 channels from a 96 x 96
// input (or the denoiser's upsampling layers at a 512 x 512 tile) to the full result, against a
// plain scatter over the same layer (float: each product rounded and added; 8-bit: exact sums
// in 32 bits, requantised); float rows also give their share of the full-width multiply-add
// peak.
struct DeconvLayer {
  // The u8 flag stands before the sizes, so a float row with its own channels has to write false
  // first.
  int k, stride;
  bool u8 = false;
  int cin = kChannels, cout = kChannels, size = kSize;  // channels, and the input's side
};

// One body for both number types: Args is deduced from the kernel pointer, and it decides the
// element type T and the type B of bias and sums. The kernel and the plain scatter share inputs
// and weights.
template <class Args, class Result>
void RunDeconvRow(benchmark::State& state, DeconvLayer l, Result (*kernel)(const Args*)) {
  constexpr bool kFloat = std::is_same_v<Args, orvnn::DeConvKernelArgs_FL>;
  using T = std::conditional_t<kFloat, float, uint8_t>;
  using W = T;
  using B = std::conditional_t<kFloat, float, int32_t>;
  // The last input value lands at (size - 1) * stride and spreads over k outputs. From 96, 3x3 at
  // stride 2 gives 95 * 2 + 3 = 193.
  const int full = (l.size - 1) * l.stride + l.k, taps = l.k * l.k;
  std::vector<T> in(size_t(l.cin) * l.size * l.size), out(size_t(l.cout) * full * full);
  std::vector<W> weights(size_t(l.cout) * l.cin * taps);
  for (size_t i = 0; i < in.size(); ++i) in[i] = T(i * 37 % 251);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = W(i * 11 % 241);
  const std::vector<B> bias(l.cout, B(3));
  // The plain loop's sums, one for each output value. For float they are the result itself; 8-bit
  // sums still have to be requantised into bytes.
  std::vector<B> planes(out.size());
  const orvnn::Requantise rq = {1 << 8, 20, 128};
  // Float layers have no zero points, so these are 0 there and the subtractions in the scatter
  // change nothing.
  const int in_zero = kFloat ? 0 : 100, weight_zero = kFloat ? 0 : 120;
  // The stride-1 kernels' extended input and (8-bit) accumulator planes.
  std::vector<T> pad(size_t(l.cin) * size_t(kFloat
                                                ? orvnn::DeConvPadPlane_FL(l.k, l.size, l.size)
                                                : orvnn::DeConvPadPlane_U8(l.k, l.size, l.size)));
  std::vector<int32_t> acc(2 * size_t(full) * full);
  // The two argument structs are filled by position and have different fields, so the branch is
  // chosen at compile time. The arguments are constant and serve for all the calls, unlike those
  // of the cached kernels.
  const Args a = [&] {
    if constexpr (kFloat)
      return Args{in.data(),      l.cin,       l.size, l.size,    l.size * l.size,
                  out.data(),     l.cout,      full,   full,      full * full,
                  weights.data(), bias.data(), 1,      pad.data()};
    else
      return Args{in.data(),
                  l.cin,
                  l.size,
                  l.size,
                  l.size,
                  l.size * l.size,
                  out.data(),
                  l.cout,
                  full,
                  full,
                  full,
                  full * full,
                  1,
                  weights.data(),
                  bias.data(),
                  uint8_t(weight_zero),
                  uint8_t(in_zero),
                  uint8_t(rq.out_zero),
                  rq.mul,
                  rq.shift,
                  acc.data(),
                  pad.data()};
  }();
  const auto plain = [&] {
    for (int o = 0; o < l.cout; ++o) {
      B* plane = planes.data() + size_t(o) * full * full;
      // The bias goes in first because the scatter adds to each output in pieces and has no single
      // point at which it is finished.
      std::fill(plane, plane + size_t(full) * full, bias[o]);
      for (int i = 0; i < l.cin; ++i)
        for (int y = 0; y < l.size; ++y)
          for (int x = 0; x < l.size; ++x) {
            const B v = B(in[(size_t(i) * l.size + y) * l.size + x]) - B(in_zero);
            const W* w = weights.data() + (size_t(o) * l.cin + i) * taps;
            // Input (1, 1) at stride 2 starts its block at row 2, column 2. With a 4x4 kernel,
            // neighbouring blocks overlap by two and their products add up.
            B* at = plane + size_t(y) * l.stride * full + size_t(x) * l.stride;
            for (int r = 0; r < l.k; ++r)
              for (int c = 0; c < l.k; ++c) {
                // For 8-bit, v lies in -100 to 150 and the weight in -120 to 120. Even 64 channels
                // of 16 taps stay within 1024 * 18,000 = 18,432,000, far inside 32 bits.
                const B product = v * (B(w[r * l.k + c]) - B(weight_zero));
                at[r * full + c] = at[r * full + c] + product;
              }
          }
      // Compiled for the 8-bit type alone, and run once a plane has received its products from all
      // the input channels.
      if constexpr (!std::is_same_v<T, float>) {
        for (size_t i = 0; i < size_t(full) * full; ++i)
          out[size_t(o) * full * full + i] = rq(int32_t(plane[i]));
      }
    }
  };
  for (auto _ : state) {
    (void)kernel(&a);
    benchmark::DoNotOptimize(out.data());
  }
  // Three timed calls for the kernel and one for the scatter, after one untimed call of each.
  const double seconds = SecondsPerCall([&] { (void)kernel(&a); }, 3);
  state.counters["x_plain_loop"] = SecondsPerCall(plain, 1) / seconds;
  // Every input value times every tap into every output channel, in vectors of full width.
  if constexpr (std::is_same_v<T, float>)
    state.counters["of_fma_peak"] =
        double(l.cin) * l.cout * l.size * l.size * taps / seconds / WideFmaPeak();
}

// The two finders return different pointer types, so a runtime flag has to branch here, and each
// branch instantiates its own RunDeconvRow. The final 1, 1 is the dilation.
void DeconvRow(benchmark::State& state, DeconvLayer l) {
  if (l.u8)
    RunDeconvRow(state, l, orvnn::FindDeconvKernel_U8(l.k, l.k, l.stride, l.stride, 1, 1));
  else
    RunDeconvRow(state, l, orvnn::FindDeconvKernel_FL(l.k, l.k, l.stride, l.stride, 1, 1));
}

// The tensor processor stand-in's own kernel for the layers it plans on the engine's 2x2
// stride-2 float kernel.
void HtpDeconvRow(benchmark::State& state, DeconvLayer l) {
  // The engine's own kernel goes in as the starting plan and the returned call's kernel is the one
  // timed. Buffers and arguments are those of DeconvRow, so the two kinds of row compare directly.
  const orvnn::DeConvFloatCall engine = {
      .kernel = orvnn::FindDeconvKernel_FL(l.k, l.k, l.stride, l.stride, 1, 1)};
  RunDeconvRow(state, l, dl::devices::WithHtpDeConvKernel(engine).kernel);
}

// The values are kernel side and stride, then optionally the 8-bit flag, input channels, output
// channels and input side.
#define DECONV_ROW(name, ...) LAYER_ROW(DeconvRow, name, DeconvLayer{__VA_ARGS__})
#define HTP_DECONV_ROW(name, ...) LAYER_ROW(HtpDeconvRow, name, DeconvLayer{__VA_ARGS__})

DECONV_ROW(deconv float 2x2 stride 2 64ch 96x96, 2, 2);
// With the stride at 1 each block overlaps its neighbours by two, and the output side is 95 + 3 =
// 98.
DECONV_ROW(deconv float 3x3 stride 1 64ch 96x96, 3, 1);
DECONV_ROW(deconv float 3x3 stride 2 64ch 96x96, 3, 2);
DECONV_ROW(deconv float 4x4 stride 1 64ch 96x96, 4, 1);
DECONV_ROW(deconv float 4x4 stride 2 64ch 96x96, 4, 2);
// Kernel and stride are equal, so the blocks tile the output without overlap, 384 a side, and an
// output value gets one tap from each input channel.
DECONV_ROW(deconv float 4x4 stride 4 64ch 96x96, 4, 4);
DECONV_ROW(deconv float 8x8 stride 8 64ch 96x96, 8, 8);
// The size is the input's side here, in contrast to the network convolution rows: 64 x 64 in, 128
// x 128 out.
DECONV_ROW(deconv float 2x2 stride 2 denoiser 96 to 64ch from 64x64, 2, 2, false, 96, 64, 64);
DECONV_ROW(deconv float 2x2 stride 2 denoiser 64 to 32ch from 128x128, 2, 2, false, 64, 32, 128);
DECONV_ROW(deconv float 2x2 stride 2 denoiser 32 to 16ch from 256x256, 2, 2, false, 32, 16, 256);
// The same three layers as the denoiser rows above, so each pair can be read side by side.
HTP_DECONV_ROW(tensor processor deconv float 2x2 stride 2 denoiser 96 to 64ch from 64x64, 2, 2,
               false, 96, 64, 64);
HTP_DECONV_ROW(tensor processor deconv float 2x2 stride 2 denoiser 64 to 32ch from 128x128, 2, 2,
               false, 64, 32, 128);
HTP_DECONV_ROW(tensor processor deconv float 2x2 stride 2 denoiser 32 to 16ch from 256x256, 2, 2,
               false, 32, 16, 256);
// The trailing true picks the 8-bit finder and leaves the sizes at 64 channels and 96 x 96.
DECONV_ROW(deconv u8 2x2 stride 2 64ch 96x96, 2, 2, true);
DECONV_ROW(deconv u8 3x3 stride 1 64ch 96x96, 3, 1, true);
DECONV_ROW(deconv u8 4x4 stride 2 64ch 96x96, 4, 2, true);
DECONV_ROW(deconv u8 4x4 stride 4 64ch 96x96, 4, 4, true);

}  // namespace
}  // namespace dl::bench
