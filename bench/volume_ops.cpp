// Rows of the engine's 3-D convolution, one thread: a float 3x3x3 layer (16 to 16 channels
// over 8 x 32 x 32, pads of 1) run through its operator's table slot in each arrangement with
// a vector path. Each row also reports its time over that of a plain loop of the same
// convolution, measured in the same run.
#include <algorithm>
#include <chrono>
#include <vector>

#include "bench.h"
#include "engine_net.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/op_descs.h"

namespace dl::bench {
namespace {

using namespace orvnn;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kC = 16, kD = 8, kH = 32, kW = 32, kConv3DId = 0x1ba;

std::vector<float> Values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>((i * 2654435761u + seed) >> 20 & 255) / 128.0f - 1.0f;
  return v;
}

// The convolution as a plain loop over a zero-padded copy: every output, its bias, then each
// input channel's 27 taps.
void PlainConv3D(const std::vector<float>& in, const std::vector<float>& w,
                 const std::vector<float>& bias, std::vector<float>* padded,
                 std::vector<float>* out) {
  constexpr uint32_t pd = kD + 2, ph = kH + 2, pw = kW + 2;
  std::fill(padded->begin(), padded->end(), 0.0f);
  for (uint32_t c = 0; c < kC; ++c)
    for (uint32_t z = 0; z < kD; ++z)
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
          (*padded)[((c * pd + z + 1) * ph + y + 1) * pw + x + 1] =
              in[((c * kD + z) * kH + y) * kW + x];
  for (uint32_t o = 0; o < kC; ++o)
    for (uint32_t z = 0; z < kD; ++z)
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
          float acc = bias[o];
          for (uint32_t c = 0; c < kC; ++c) {
            const float* wk = &w[(o * kC + c) * 27];
            for (uint32_t kd = 0; kd < 3; ++kd)
              for (uint32_t kh = 0; kh < 3; ++kh) {
                const float* row = &(*padded)[((c * pd + z + kd) * ph + y + kh) * pw + x];
                for (uint32_t kw = 0; kw < 3; ++kw)
                  acc = acc + wk[(kd * 3 + kh) * 3 + kw] * row[kw];
              }
          }
          (*out)[((o * kD + z) * kH + y) * kW + x] = acc;
        }
}

double PlainSeconds(const std::vector<float>& in, const std::vector<float>& w,
                    const std::vector<float>& bias) {
  std::vector<float> padded(size_t{kC} * (kD + 2) * (kH + 2) * (kW + 2)), out(in.size());
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    PlainConv3D(in, w, bias, &padded, &out);
    benchmark::DoNotOptimize(out.data());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void BM_Conv3D(benchmark::State& state) {
  const auto arrangement = static_cast<uint32_t>(state.range(0));
  const std::vector<float> in = Values(size_t{kC} * kD * kH * kW, 1),
                           w = Values(size_t{kC} * kC * 27, 2), bias = Values(kC, 3);
  writer::Graph g;
  const writer::TensorRef x =
      g.AddInput({.c = kC, .h = kH, .w = kW, .d = kD}, dtype::kFloat32, layout::kNcdhw);
  const uint32_t l = g.AddLayer(kConv3DId, {x});
  auto& p = g.Params<LayerOp57>(l);
  p.num_output = kC;
  p.kernel_d = p.kernel_h = p.kernel_w = 3;
  p.stride_d = p.stride_h = p.stride_w = 1;
  p.dilation_d = p.dilation_h = p.dilation_w = 1;
  p.pad_before_d = p.pad_before_h = p.pad_before_w = 1;
  p.pad_after_d = p.pad_after_h = p.pad_after_w = 1;
  p.bias_term = 1;
  g.Own(l, {.shape = {.b = kC, .c = kC, .h = 3, .w = 3, .d = 3}, .values = w});
  g.Own(l, {.shape = {.w = kC}, .values = bias});
  g.SetTensorLayout(g.Output(l), layout::kNcdhw);
  g.MarkOutput(g.Output(l));
  EngineNet net;
  if (!net.Create(state, g, {.cpu_conv3d_layout = arrangement})) return;
  std::vector<float> input = in, output(in.size());
  const uint32_t dims[5] = {1, kC, kH, kW, kD};
  net.Bind(dtype::kFloat32, layout::kNcdhw, dims, input.data(), layout::kNcdhw, output.data());
  const double best = net.BestSlotSeconds(state, kConv3DOpEnvDesc);
  if (best > 0.0) state.counters["plain_over_vector"] = PlainSeconds(in, w, bias) / best;
}

}  // namespace

BENCHMARK(BM_Conv3D)
    ->Name("orvnn: 3-D convolution 3x3x3, direct, 16 x 8x32x32, 1 thread")
    ->Arg(20)
    ->Apply(AsRow);
BENCHMARK(BM_Conv3D)
    ->Name("orvnn: 3-D convolution 3x3x3, sliding window, 16 x 8x32x32, 1 thread")
    ->Arg(32)
    ->Apply(AsRow);
BENCHMARK(BM_Conv3D)
    ->Name("orvnn: 3-D convolution 3x3x3, Winograd, 16 x 8x32x32, 1 thread")
    ->Arg(44)
    ->Apply(AsRow);
BENCHMARK(BM_Conv3D)
    ->Name("orvnn: 3-D convolution 3x3x3, column matrix, 16 x 8x32x32, 1 thread")
    ->Arg(45)
    ->Apply(AsRow);

}  // namespace dl::bench
