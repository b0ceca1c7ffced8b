// The burst-HDR library aligning and merging the standard burst's six 0 EV frames.
#include <vector>

#include "bench.h"
#include "tarsel/tarsel.h"

namespace dl::bench {
namespace {

// The const comes off the shared burst because the merge takes it through plain descriptors. Setup
// stays outside the timed loop; a fresh handle's whole life, from init to uninit, is inside it.
void BurstMerge(benchmark::State& state) {
  test::Burst& burst = const_cast<test::Burst&>(StandardBurstOnce());
  std::vector<PixdOffscreen> frames;
  // The reference goes in first and the loop below skips it, so it sits at index 0 wherever it was
  // in the burst.
  frames.push_back(test::OffscreenOf(burst, burst.frames[burst.reference].raw));
  for (int i = 0; i < static_cast<int>(burst.frames.size()); ++i)
    if (i != burst.reference && burst.frames[i].ev == burst.frames[burst.reference].ev)
      frames.push_back(test::OffscreenOf(burst, burst.frames[i].raw));
  const int W = burst.settings.width, H = burst.settings.height;
  test::RawPlane result{W, H, std::vector<uint16_t>(size_t(W) * H)};
  PixdOffscreen out = test::OffscreenOf(burst, result);
  std::vector<uint16_t> weights(size_t(W / 4) * (H / 4));
  // Starts as a copy of the output's descriptor, so the fields not overwritten below keep its
  // values. The pitch is in bytes: two for each 16-bit weight, W / 4 weights a row.
  PixdOffscreen map = out;
  map.i32Width = W / 4;
  map.i32Height = H / 4;
  map.ppu8Plane[0] = reinterpret_cast<uint8_t*>(weights.data());
  map.pi32Pitch[0] = 2 * (W / 4);
  TarselParam param{};
  for (uint32_t& b : param.u32BlackLevel) b = uint32_t(burst.settings.black_level);
  for (float& g : param.fCfaGain) g = 1.0f;
  param.fSensorGain = float(burst.settings.gain);
  param.fISPGain = param.fGainScale = 1.0f;
  TarselProcessOptions options{};
  options.fStrength = 1.0f;
  options.u32DiffTor = 4;
  const int n = static_cast<int>(frames.size());
  for (auto _ : state) {
    void* h = nullptr;
    int32_t ref = 0;
    OrvRect valid{};
    // Statuses are ORed, so one failing step is enough to fail the row, and the handle is still
    // released.
    int32_t status = tarsel_init(nullptr, kTarselInitMode, &h, 0, W, H);
    status |= tarsel_set_params(nullptr, h, &param);
    status |= tarsel_preprocess(nullptr, h, frames.data(), n, 0, 3, &ref, 0);
    status |=
        tarsel_process(nullptr, h, frames.data(), n, 0, 0, 33, &out, &map, &options, &valid, 0, 0);
    status |= tarsel_uninit(nullptr, nullptr, h);
    if (status != 0) state.SkipWithError("the merge failed");
  }
}
BENCHMARK(BurstMerge)
    ->Name("burst merge: six standard frames aligned and merged")
    ->Apply(AsRow)
    ->Iterations(3);

}  // namespace
}  // namespace dl::bench
