// Rows of the engine's image operators, one thread: the whole-frame NV21-to-RGB conversion of a
// 1920 x 1080 frame run through its operator's table slot. The row also reports its time over
// that of a plain per-pixel loop of the same conversion, measured in the same run.
#include <algorithm>
#include <chrono>
#include <vector>

#include "bench.h"
#include "engine_net.h"
#include "orvnn/cpu/op_descs.h"

namespace dl::bench {
namespace {

using namespace orvnn;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kH = 1080, kW = 1920, kNv21ToRgbId = 0xef;

// The conversion as a plain loop: each pixel, its chroma pair, the formula and its clamps.
void PlainNv21ToRgb(const uint8_t* frame, uint8_t* rgb) {
  const uint8_t* chroma = frame + size_t{kH} * kW;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const int32_t yq = frame[y * kW + x] * 65536 + 32768;
      const uint8_t* pair = chroma + (y / 2) * kW + (x & ~1u);
      const int32_t v = pair[0] - 128, u = pair[1] - 128;
      const size_t at = size_t{y} * kW + x;
      rgb[at] = static_cast<uint8_t>(std::clamp((yq + 91881 * v) >> 16, 0, 255));
      rgb[size_t{kH} * kW + at] =
          static_cast<uint8_t>(std::clamp((yq - 46793 * v - 22544 * u) >> 16, 0, 255));
      rgb[2 * size_t{kH} * kW + at] =
          static_cast<uint8_t>(std::clamp((yq + 116130 * u) >> 16, 0, 255));
    }
}

double PlainSeconds(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> rgb(size_t{3} * kH * kW);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    PlainNv21ToRgb(frame.data(), rgb.data());
    benchmark::DoNotOptimize(rgb.data());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void BM_Nv21ToRgb(benchmark::State& state) {
  writer::Graph g;
  const writer::TensorRef x = g.AddInput({.c = 2, .h = kH, .w = kW}, dtype::kUint8, layout::kNv21);
  g.MarkOutput(g.Output(g.AddLayer(kNv21ToRgbId, {x})));
  EngineNet net;
  if (!net.Create(state, g)) return;
  std::vector<uint8_t> frame(size_t{2} * kH * kW), rgb(size_t{3} * kH * kW);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  const uint32_t dims[5] = {1, 2, kH, kW, 1};
  net.Bind(dtype::kUint8, layout::kNv21, dims, frame.data(), layout::kNchw, rgb.data());
  const double best = net.BestSlotSeconds(state, NV21ToRGB_OpEnv);
  if (best > 0.0) state.counters["plain_over_vector"] = PlainSeconds(frame) / best;
}

}  // namespace

BENCHMARK(BM_Nv21ToRgb)->Name("orvnn: NV21 to RGB, 1920x1080, 1 thread")->Apply(AsRow);

}  // namespace dl::bench
