// Rows of the engine's 3-D convolution and pooling, one thread: a 3x3x3 layer (16 to 16
// channels over 8 x 32 x 32, pads of 1), float and 8-bit, run through its operator's table slot
// in each arrangement, and a 3x3x3 float maximum pooling over the same input. Each row also reports
// its time over that of a plain loop of the same convolution, measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <vector>

#include "bench.h"
#include "engine_net.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/op_descs.h"

namespace dl::bench {
namespace {

using namespace orvnn;
using Clock = std::chrono::steady_clock;

// kC is both the input and the output channel count. With a kernel of 3, stride 1 and pads of 1,
// each side keeps its length (32 + 2 - 3 + 1 = 32), so output buffers can be sized from the input.
constexpr uint32_t kC = 16, kD = 8, kH = 32, kW = 32, kConv3DId = 0x1ba, kPool3DId = 0x252;

// The 8-bit layer's zero points and requantisation (input, weights, output; M, S).
constexpr int32_t kZi = 120, kZw = 130, kZo = 128, kMul = 1 << 20, kShift = 30;

template <class T>
std::vector<T> Values(size_t n, uint32_t seed) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) {
    // A multiplicative hash gives repeatable, scattered data: bits 20 to 27 of the product become
    // the value. Index 0 with seed 1 gives 0, index 1 gives 227.
    const uint32_t byte = (i * 2654435761u + seed) >> 20 & 255;
    if constexpr (sizeof(T) == 1) {
      v[i] = static_cast<T>(byte);
    } else {
      // Maps 0..255 onto -1.0 to 0.992 in steps of 1/128; 227 becomes 0.773.
      v[i] = static_cast<float>(byte) / 128.0f - 1.0f;
    }
  }
  return v;
}

// Float: bias and products as floats; 8-bit: bias and (w - zw)(x - zi) in 32 bits.
template <class T>
using Sum = std::conditional_t<sizeof(T) == 1, int32_t, float>;

template <class T>
struct Layer {
  std::vector<T> in, w;
  std::vector<Sum<T>> bias;
};

template <class T>
Layer<T> MakeLayer() {
  // The weights hold 16 x 16 x 27 values: for each output channel, 27 taps per input channel.
  Layer<T> l{Values<T>(size_t{kC} * kD * kH * kW, 1), Values<T>(size_t{kC} * kC * 27, 2), {}};
  // Biases lie between -100 and just over 99. For the 8-bit layer the cast drops the fraction, so
  // 77.34 becomes 77.
  for (float b : Values<float>(kC, 3)) l.bias.push_back(static_cast<Sum<T>>(b * 100.0f));
  return l;
}

// The convolution as a plain loop over a padded copy (zeros, or the input zero point): every
// output, its bias, then each input channel's 27 taps; 8-bit sums are requantised.
template <class T>
void PlainConv3D(const Layer<T>& l, std::vector<T>* padded, std::vector<T>* out) {
  constexpr uint32_t pd = kD + 2, ph = kH + 2, pw = kW + 2;
  constexpr bool kBytes = sizeof(T) == 1;
  // Filling with the input zero point makes x - zi zero in the border, so padded taps add nothing,
  // just as zeros do in the float case.
  std::fill(padded->begin(), padded->end(), static_cast<T>(kBytes ? kZi : 0));
  for (uint32_t c = 0; c < kC; ++c)
    for (uint32_t z = 0; z < kD; ++z)
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
          (*padded)[((c * pd + z + 1) * ph + y + 1) * pw + x + 1] =
              l.in[((c * kD + z) * kH + y) * kW + x];
  for (uint32_t o = 0; o < kC; ++o)
    for (uint32_t z = 0; z < kD; ++z)
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
          Sum<T> acc = l.bias[o];
          for (uint32_t c = 0; c < kC; ++c) {
            const T* wk = &l.w[(o * kC + c) * 27];
            for (uint32_t kd = 0; kd < 3; ++kd)
              for (uint32_t kh = 0; kh < 3; ++kh) {
                // The copy is shifted by one in every direction, so padded positions x to x + 2
                // are input positions x - 1 to x + 1. At x = 0 the first tap reads the border, and
                // no bounds test is needed.
                const T* row = &(*padded)[((c * pd + z + kd) * ph + y + kh) * pw + x];
                for (uint32_t kw = 0; kw < 3; ++kw) {
                  if constexpr (kBytes) {
                    // Both bytes widen to int, so the differences may be negative. A product is at
                    // most 130 * 135 = 17550 in size, and 432 of them stay below 7.6 million, well
                    // inside 32 bits.
                    acc += (wk[(kd * 3 + kh) * 3 + kw] - kZw) * (row[kw] - kZi);
                  } else {
                    acc = acc + wk[(kd * 3 + kh) * 3 + kw] * row[kw];
                  }
                }
              }
          }
          T& at = (*out)[((o * kD + z) * kH + y) * kW + x];
          if constexpr (kBytes) {
            // Scales by 2^20 / 2^30 = 1/1024, with the zero point and a rounding half added before
            // the shift. A sum of 1536 gives 1.5 + 128 + 0.5 = 130. The product can pass 32 bits,
            // hence the 64-bit arithmetic.
            const int64_t t =
                (int64_t{acc} * kMul + (int64_t{kZo} << kShift) + (int64_t{1} << (kShift - 1))) >>
                kShift;
            // Saturates instead of wrapping: a sum of 200000 scales to 323 and is stored as 255.
            at = static_cast<T>(std::clamp<int64_t>(t, 0, 255));
          } else {
            at = acc;
          }
        }
}

template <class T>
double PlainSeconds(const Layer<T>& l) {
  // Both buffers are allocated before the clock starts and reused by all three runs.
  std::vector<T> padded(size_t{kC} * (kD + 2) * (kH + 2) * (kW + 2)), out(l.in.size());
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    // The measured time includes filling the border and copying the input, not just the
    // convolution.
    PlainConv3D(l, &padded, &out);
    benchmark::DoNotOptimize(out.data());
    // The fastest run counts, which drops the cost of a cold first pass.
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

template <class T>
writer::Graph Conv3DGraph(const Layer<T>& layer) {
  constexpr bool kBytes = sizeof(T) == 1;
  const uint32_t type = kBytes ? dtype::kUint8 : dtype::kFloat32;
  writer::Graph g;
  const writer::TensorRef x =
      g.AddInput({.c = kC, .h = kH, .w = kW, .d = kD}, type, layout::kNcdhw);
  const uint32_t l = g.AddLayer(kConv3DId, {x});
  auto& p = g.Params<LayerOp57>(l);
  p.num_output = kC;
  p.kernel_d = p.kernel_h = p.kernel_w = 3;
  p.stride_d = p.stride_h = p.stride_w = 1;
  p.dilation_d = p.dilation_h = p.dilation_w = 1;
  p.pad_before_d = p.pad_before_h = p.pad_before_w = 1;
  p.pad_after_d = p.pad_after_h = p.pad_after_w = 1;
  p.bias_term = 1;
  // For the weights, b is the output channel count and c the input channel count, matching the (o
  // * kC + c) * 27 indexing in PlainConv3D.
  const writer::Shape shape = {.b = kC, .c = kC, .h = 3, .w = 3, .d = 3};
  if constexpr (kBytes) {
    // Padding, multiplier, shift and zero points repeat the constants of PlainConv3D, so both
    // sides compute the same layer; change them together.
    p.pad_value = kZi;
    p.quant_mul = kMul;
    p.quant_shift = kShift;
    g.SetTensorType(x, type, 0.05f, kZi);
    g.SetTensorType(g.Output(l), type, 0.1f, kZo);
    // The 32-bit biases are handed over as raw bytes, four per channel, 64 in all.
    std::vector<uint8_t> bias(4 * kC);
    std::memcpy(bias.data(), layer.bias.data(), bias.size());
    g.Own(l, {.shape = shape, .data_type = type, .raw = layer.w, .zero_point = kZw});
    g.Own(l, {.shape = {.w = kC}, .data_type = dtype::kInt32, .raw = bias});
  } else {
    g.Own(l, {.shape = shape, .values = layer.w});
    g.Own(l, {.shape = {.w = kC}, .values = layer.bias});
  }
  g.SetTensorLayout(g.Output(l), layout::kNcdhw);
  g.MarkOutput(g.Output(l));
  return g;
}

template <class T>
void BM_Conv3D(benchmark::State& state) {
  // The Arg of the registration selects the engine's arrangement; graph and data are the same for
  // each value.
  const auto arrangement = static_cast<uint32_t>(state.range(0));
  const Layer<T> layer = MakeLayer<T>();
  EngineNet net;
  if (!net.Create(state, Conv3DGraph(layer), {.cpu_conv3d_layout = arrangement})) return;
  // Bind receives bare pointers, so both vectors must live until the timing below is done.
  std::vector<T> input = layer.in, output(layer.in.size());
  // Depth comes last here (batch, channels, height, width, depth), although the data itself is
  // laid out with depth before height.
  const uint32_t dims[5] = {1, kC, kH, kW, kD};
  net.Bind(sizeof(T) == 1 ? dtype::kUint8 : dtype::kFloat32, layout::kNcdhw, dims, input.data(),
           layout::kNcdhw, output.data());
  const double best = net.BestSlotSeconds(state, Conv3D_OpEnv);
  // The plain loop runs only after a positive slot time, which also avoids dividing by zero. A
  // ratio of 4 means the plain loop took four times as long.
  if (best > 0.0) state.counters["plain_over_vector"] = PlainSeconds(layer) / best;
}

// 3-D maximum pooling 3x3x3, stride 1, pads of 1 (most windows lie inside the input).
void BM_Pooling3D(benchmark::State& state) {
  writer::Graph g;
  const writer::TensorRef x =
      g.AddInput({.c = kC, .h = kH, .w = kW, .d = kD}, dtype::kFloat32, layout::kNcdhw);
  const uint32_t l = g.AddLayer(kPool3DId, {x});
  // Pooling has no weights or biases, so unlike the convolution graph nothing is attached to the
  // layer.
  auto& p = g.Params<LayerOp65>(l);
  p.convention = 1, p.pad_mode = 0;
  p.kernel_d = p.kernel_h = p.kernel_w = 3;
  p.stride_d = p.stride_h = p.stride_w = 1;
  p.pad_before_d = p.pad_before_h = p.pad_before_w = 1;
  p.pad_after_d = p.pad_after_h = p.pad_after_w = 1;
  g.SetTensorLayout(g.Output(l), layout::kNcdhw);
  g.MarkOutput(g.Output(l));
  EngineNet net;
  if (!net.Create(state, g, {})) return;
  std::vector<float> input = Values<float>(size_t{kC} * kD * kH * kW, 4), output(input.size());
  const uint32_t dims[5] = {1, kC, kH, kW, kD};
  net.Bind(dtype::kFloat32, layout::kNcdhw, dims, input.data(), layout::kNcdhw, output.data());
  (void)net.BestSlotSeconds(state, Pooling3D_OpEnv);
}

}  // namespace

BENCHMARK(BM_Pooling3D)
    ->Name("orvnn: 3-D max pooling 3x3x3, float, 16 x 8x32x32, 1 thread")
    ->Apply(AsRow);
// The Arg value reaches cpu_conv3d_layout, while the arrangement in the name is only a label, so
// the two must be changed together.
BENCHMARK(BM_Conv3D<float>)
    ->Name("orvnn: 3-D convolution 3x3x3, float, direct, 16 x 8x32x32, 1 thread")
    ->Arg(20)
    ->Apply(AsRow);
BENCHMARK(BM_Conv3D<float>)
    ->Name("orvnn: 3-D convolution 3x3x3, float, sliding window, 16 x 8x32x32, 1 thread")
    ->Arg(32)
    ->Apply(AsRow);
BENCHMARK(BM_Conv3D<float>)
    ->Name("orvnn: 3-D convolution 3x3x3, float, Winograd, 16 x 8x32x32, 1 thread")
    ->Arg(44)
    ->Apply(AsRow);
BENCHMARK(BM_Conv3D<float>)
    ->Name("orvnn: 3-D convolution 3x3x3, float, column matrix, 16 x 8x32x32, 1 thread")
    ->Arg(45)
    ->Apply(AsRow);
// The 8-bit rows repeat the four arrangement values of the float rows; the template argument
// switches data, graph and plain loop to the quantised form.
BENCHMARK(BM_Conv3D<uint8_t>)
    ->Name("orvnn: 3-D convolution 3x3x3, 8-bit, direct, 16 x 8x32x32, 1 thread")
    ->Arg(20)
    ->Apply(AsRow);
BENCHMARK(BM_Conv3D<uint8_t>)
    ->Name("orvnn: 3-D convolution 3x3x3, 8-bit, sliding window, 16 x 8x32x32, 1 thread")
    ->Arg(32)
    ->Apply(AsRow);
BENCHMARK(BM_Conv3D<uint8_t>)
    ->Name("orvnn: 3-D convolution 3x3x3, 8-bit, Winograd, 16 x 8x32x32, 1 thread")
    ->Arg(44)
    ->Apply(AsRow);
BENCHMARK(BM_Conv3D<uint8_t>)
    ->Name("orvnn: 3-D convolution 3x3x3, 8-bit, column matrix, 16 x 8x32x32, 1 thread")
    ->Arg(45)
    ->Apply(AsRow);

}  // namespace dl::bench
