/*
 * Keeps one record for the whole process, guarded by a mutex. Begin resets it, the other trace
 * calls fill it in, and LastRunTrace hands out a copy. Runs that overlap write to the same record,
 * and a later Begin discards what an earlier run had noted.
 */
#include "OrvOpencv/odl/run_trace.h"

#include <chrono>
#include <mutex>

namespace dl {
namespace {

using Clock = std::chrono::steady_clock;

// The AI worker writes from its own thread, and two handles may run at once.
struct Recorder {
  std::mutex lock;
  RunTrace trace;
  Clock::time_point lap = Clock::now();
};

Recorder& TheRecorder() {
  static Recorder recorder;
  return recorder;
}

// `change` runs with the lock held, so it must not call Update or LastRunTrace: std::mutex is not
// recursive.
template <class F>
void Update(F&& change) {
  Recorder& r = TheRecorder();
  const std::lock_guard<std::mutex> hold(r.lock);
  change(r);
}

}  // namespace

RunTrace LastRunTrace() {
  Recorder& r = TheRecorder();
  const std::lock_guard<std::mutex> hold(r.lock);
  return r.trace;
}

namespace trace {

void Begin() {
  Update([](Recorder& r) {
    // Moved out first, because assigning {} to the trace would replace the grown list.
    std::vector<StageTime> stages = std::move(r.trace.stages);
    stages.clear();  // keeps its capacity
    r.trace = {};
    r.trace.stages = std::move(stages);
    r.lap = Clock::now();
  });
}

void Lap(const char* name) {
  Update([name](Recorder& r) {
    // One reading both ends this stage and starts the next, leaving no gap: laps 0.2 s and 0.5 s
    // after Begin record 0.2 and 0.3.
    const Clock::time_point now = Clock::now();
    r.trace.stages.push_back({name, std::chrono::duration<double>(now - r.lap).count()});
    r.lap = now;
  });
}

void Merge(int mf_mode) {
  Update([mf_mode](Recorder& r) { r.trace.merge = mf_mode; });
}
void AiPass() {
  Update([](Recorder& r) { ++r.trace.ai_passes; });
}
void RawTone() {
  Update([](Recorder& r) { r.trace.raw_tone = true; });
}
void Fusion(FusionRoad road) {
  Update([road](Recorder& r) { r.trace.fusion = road; });
}

}  // namespace trace
}  // namespace dl
