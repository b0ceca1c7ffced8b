// The super-resolution module on the standard burst's six 0 EV frames, on the OpenCL device.
#include "QJ_Zettar/import/mf.h"
#include "QJ_Zettar/import/mf_ocl.h"
#include "bench.h"
#include "common/bayer.h"
#include "support/quality.h"

namespace dl::bench {
namespace {

void ZettarSixFrames(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  const int width = burst.settings.width, height = burst.settings.height;
  std::vector<uint16_t> out(static_cast<size_t>(width) * height * 3);
  zettar_param param{};
  qj_zettar_initialize(&param, width, height, 0);
  param.black_level = burst.settings.black_level;
  param.awb_gain[0] = param.awb_gain[1] = param.awb_gain[2] = 1.0f;
  param.output = {
      kZettarOutputFormat, width, height, {reinterpret_cast<uint8_t*>(out.data())}, {width * 6}};
  for (int i = 0, n = 0; i < static_cast<int>(burst.frames.size()); ++i) {
    if (burst.frames[i].ev != 0) continue;
    if (i == burst.reference) param.ref_index = n;
    auto* pixels = const_cast<uint16_t*>(burst.frames[i].raw.pixels.data());
    param.input[n++] = {
        PIXD_PAF_RAW10_RGGB, width, height, {reinterpret_cast<uint8_t*>(pixels)}, {width * 2}};
    param.count = n;
  }
  for (auto _ : state) {
    param.sensorGain = static_cast<float>(burst.settings.gain / 5.0);
    qj_zettar_process(&param);
  }
  if (param.status != kZettarOk) state.SkipWithError("the merge failed");
  // How much the merge gains on the reference at its Bayer sites, against the noiseless frame.
  std::vector<uint16_t> sites(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t k = static_cast<size_t>(y) * width + x;
      // The output holds blue, green, red.
      sites[k] = out[k * 3 + 2 - RgbIndex(ColourAt(burst.settings.pattern, x, y))];
    }
  state.counters["gain dB"] = test::GainDb(burst, sites);
  // The run's device buffers: its planes and pyramid, with one frame.
  zettar::MetaPara meta;
  meta.width = width, meta.height = height, meta.depth = burst.settings.depth;
  int32_t status = 0;
  auto gpu = zettar::ZettarGpuState::OclMfCreate(&status);
  const zettar::ocl_para para = zettar::MakeOclPara(meta);
  if (gpu != nullptr && gpu->OclMfAllocBuffers(para) == kZettarOk)
    state.counters["buffer MiB"] = static_cast<double>(gpu->BufferBytes()) / (1 << 20);
  qj_zettar_release(&param);
}
BENCHMARK(ZettarSixFrames)->Name("super-resolution: six frames on OpenCL")->Apply(AsRow);

}  // namespace
}  // namespace dl::bench
