// The AI denoise library: one pass of the built-in model over the standard burst's reference
// frame on the tensor processor (mode 2). Handle and frame buffers are made once, outside the
// timed loop, as the pipeline makes them.
#include <algorithm>
#include <vector>

#include "bench.h"
#include "quenlo/quenlo.h"

namespace dl::bench {
namespace {

void QuenloPass(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  const test::RawPlane& raw = burst.frames[burst.reference].raw;
  const int shift = 14 - burst.settings.depth;
  std::vector<uint16_t> input(raw.pixels.size());
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] =
        static_cast<uint16_t>(std::max(raw.pixels[i] - burst.settings.black_level, 0) << shift);
  }
  QuenloParam p;
  Quenlo_DefaultParam(&p);
  p.iModelindex = 11;
  p.iUse_hta = 2;
  p.iHeight = raw.height;
  p.iWidth = raw.width;
  QuenloHandle* h = nullptr;
  if (Quenlo_Init(&h, &p) != 0 || Quenlo_Prepare(nullptr, h, &p) != 0) {
    state.SkipWithError("the denoiser cannot be opened");
  }
  std::vector<uint16_t> frame = input;
  for (auto _ : state) {
    state.PauseTiming();
    frame = input;
    state.ResumeTiming();
    if (Quenlo_Process(h, &p, frame.data(), nullptr, nullptr) != 0) {
      state.SkipWithError("the pass failed");
      break;
    }
  }
  (void)Quenlo_End(nullptr, h, &p);
  (void)Quenlo_UnInit(h, &p);
}
BENCHMARK(QuenloPass)->Name("quenlo: one mode-2 pass, 4000 x 3000")->Apply(AsRow);

}  // namespace
}  // namespace dl::bench
