// Whole captures, from ORV_DL_Init to ORV_DL_Uninit, on the standard burst: one row a road, with
// the engine's stages as counters ("stage: ...", seconds, which the table turns into rows of
// their own) and the memory the capture takes beyond the caller's buffers.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OrvOpencv/odl/run_trace.h"
#include "bench.h"
#include "dusklite_source/night_capture.h"

namespace dl::bench {
namespace {

// A size from /proc/self/status ("VmRSS:", "VmHWM:"), in bytes.
double StatusBytes(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, key, std::strlen(key)) == 0) kib = std::atof(line + std::strlen(key));
  std::fclose(f);
  return kib * 1024;
}

// Restarts the peak of the resident set (VmHWM) from the present size.
void ResetPeakResident() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Iterations of a whole capture of `source` (its frames are the capture's scratch memory, so
// every iteration works on a fresh copy, made outside the timing).
void CaptureRow(benchmark::State& state, const test::Burst& source, int32_t camera_state) {
  test::CaptureSetup setup;
  setup.camera_state = camera_state;
  std::vector<StageTime> stages;
  test::CaptureSteps total;
  double beyond = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test::NightCapture capture(setup, source);
    const double base = StatusBytes("VmRSS:");
    ResetPeakResident();
    state.ResumeTiming();
    test::CaptureSteps steps;
    if (const int64_t status = capture.Run(&steps).status; status != 0) {
      state.SkipWithError(("the capture returned " + std::to_string(status)).c_str());
      break;
    }
    state.PauseTiming();
    // The result plane is the caller's buffer too: one frame.
    beyond = std::max(beyond, StatusBytes("VmHWM:") - base -
                                  2.0 * source.settings.width * source.settings.height);
    total.open += steps.open;
    total.add += steps.add;
    total.close += steps.close;
    const RunTrace trace = LastRunTrace();
    if (stages.empty()) stages.assign(trace.stages.size(), {});
    for (size_t k = 0; k < stages.size() && k < trace.stages.size(); ++k) {
      stages[k].name = trace.stages[k].name;
      stages[k].seconds += trace.stages[k].seconds;
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  // Numbered, so that the counters' order is the stages' order.
  state.counters["stage: 00 ORV_DL_Init and ORV_DL_PreProcess"] = total.open / n;
  state.counters["stage: 01 ORV_DL_AddOneInputInfo"] = total.add / n;
  state.counters["stage: 99 ORV_DL_PostProcess and ORV_DL_Uninit"] = total.close / n;
  for (size_t k = 0; k < stages.size(); ++k) {
    char number[24];
    std::snprintf(number, sizeof number, "%02zu ", k + 2);
    state.counters["stage: " + std::string(number) + stages[k].name] = stages[k].seconds / n;
  }
  state.counters["MiB beyond the caller's buffers"] = beyond / (1 << 20);
}

void CaptureState3(benchmark::State& state) { CaptureRow(state, StandardBurstOnce(), 3); }
void CaptureState2(benchmark::State& state) { CaptureRow(state, StandardBurstOnce(), 2); }

// Twenty frames: the standard burst's exposures, with fourteen more at 0 EV.
void CaptureTwentyFrames(benchmark::State& state) {
  static const test::Burst burst = [] {
    test::BurstSettings s = test::StandardBurst();
    s.evs = {-4, -2};
    s.evs.resize(20, 0.0);
    return test::MakeBurst(s);
  }();
  CaptureRow(state, burst, 3);
}

// 24 megapixels: 6000 x 4000, the standard burst's exposures.
void CaptureTwentyFourMegapixels(benchmark::State& state) {
  static const test::Burst burst = [] {
    test::BurstSettings s = test::StandardBurst();
    s.width = 6000;
    s.height = 4000;
    return test::MakeBurst(s);
  }();
  CaptureRow(state, burst, 3);
}

BENCHMARK(CaptureState3)->Name("capture: state 3, standard burst")->Apply(AsRow)->Iterations(2);
BENCHMARK(CaptureState2)->Name("capture: state 2, standard burst")->Apply(AsRow)->Iterations(2);
BENCHMARK(CaptureTwentyFrames)
    ->Name("capture: state 3, twenty frames")
    ->Apply(AsRow)
    ->Iterations(1);
BENCHMARK(CaptureTwentyFourMegapixels)
    ->Name("capture: state 3, 6000 x 4000")
    ->Apply(AsRow)
    ->Iterations(1);

}  // namespace
}  // namespace dl::bench
