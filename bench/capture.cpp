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
#include "dusklite.h"

namespace dl::bench {
namespace {

constexpr int kReferenceSlot = 2;
constexpr int kLscValues = 17 * 13;

ORV_DL_RAWINFO RawInfoOf(const test::Burst& burst, int index) {
  ORV_DL_RAWINFO raw{};
  for (int32_t& black : raw.lBlackLevel) black = burst.settings.black_level;
  for (float& gain : raw.fWbGains) gain = 1.0f;
  raw.fShutter = 0.05f * static_cast<float>(std::exp2(burst.frames[index].ev));
  raw.fSensorGain = static_cast<float>(burst.settings.gain);
  raw.fISPGain = 1.0f;
  raw.fTotalGain = raw.fSensorGain;
  raw.lLuxIndex = 400;
  raw.fAdrcGain = 1.0f;
  raw.ccm[0] = raw.ccm[4] = raw.ccm[8] = 1.0f;
  if (index == kReferenceSlot) {
    raw.bEnableLSC = 1;
    for (int c = 0; c < 4; ++c) {
      raw.nLscChannelLength[c] = kLscValues;
      for (int k = 0; k < kLscValues; ++k) raw.fLensShadingTable[c][k] = 1.0f;
    }
  }
  return raw;
}

// The resident set's peak since the last reset, and its reset, in bytes.
double PeakResident() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atof(line + 6);
  std::fclose(f);
  return kib * 1024;
}
double Resident() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atof(line + 6);
  std::fclose(f);
  return kib * 1024;
}
void ResetPeakResident() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

using Clock = std::chrono::steady_clock;

// The interface's own steps around the engine's run, in seconds.
struct Steps {
  double open = 0, add = 0, close = 0;
};

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int64_t Capture(test::Burst& burst, test::RawPlane& output, int32_t state, Steps& steps) {
  const test::BurstSettings& s = burst.settings;
  ODL_HANDLE* handle = nullptr;
  Clock::time_point t = Clock::now();
  int64_t status = ORV_DL_Init(&handle, 2001, state, s.width, s.height, nullptr, 400);
  if (status == 0) status = ORV_DL_PreProcess(handle);
  steps.open += Since(t);
  t = Clock::now();
  const int n = static_cast<int>(burst.frames.size());
  for (int i = 0; i < n && status == 0; ++i) {
    const ORV_DL_RAWINFO raw = RawInfoOf(burst, i);
    ORV_DL_INPUTINFO in{};
    in.i32CameraState = state;
    in.nCurIndex = i;
    in.ImgNum = n;
    in.InputImages[0] = test::OffscreenOf(burst, burst.frames[i].raw);
    in.InputImagesEV[0] = static_cast<float>(burst.frames[i].ev);
    status = ORV_DL_AddOneInputInfo(handle, &raw, &in);
  }
  steps.add += Since(t);
  if (status == 0) {
    ORV_DL_RESULTINFO out{};
    out.ImgNum = 1;
    out.InputImages[0] = test::OffscreenOf(burst, output);
    OrvRect rect{};
    status = ORV_DL_Process(handle, nullptr, &out, nullptr, 0, &rect, nullptr, nullptr, 0, 0, 1.0f,
                            0.0f);
  }
  t = Clock::now();
  if (handle != nullptr) {
    ORV_DL_PostProcess(handle);
    ORV_DL_Uninit(&handle);
  }
  steps.close += Since(t);
  return status;
}

// Iterations of a whole capture of `source` (its frames are the capture's scratch memory, so
// every iteration works on a fresh copy, made outside the timing).
void CaptureRow(benchmark::State& state, const test::Burst& source, int32_t camera_state) {
  test::Burst burst = source;
  const test::BurstSettings& s = burst.settings;
  test::RawPlane output{s.width, s.height, std::vector<uint16_t>(size_t(s.width) * s.height)};
  std::vector<StageTime> stages;
  Steps steps;
  double beyond = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < burst.frames.size(); ++i) burst.frames[i].raw = source.frames[i].raw;
    const double base = Resident();
    ResetPeakResident();
    state.ResumeTiming();
    if (const int64_t status = Capture(burst, output, camera_state, steps); status != 0) {
      state.SkipWithError(("the capture returned " + std::to_string(status)).c_str());
      break;
    }
    state.PauseTiming();
    beyond = std::max(beyond, PeakResident() - base);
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
  state.counters["stage: 00 ORV_DL_Init and ORV_DL_PreProcess"] = steps.open / n;
  state.counters["stage: 01 ORV_DL_AddOneInputInfo"] = steps.add / n;
  state.counters["stage: 99 ORV_DL_PostProcess and ORV_DL_Uninit"] = steps.close / n;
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
