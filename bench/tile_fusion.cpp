// The tile fusion merging the standard burst's six 0 EV frames in place.
#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "OrvOpencv/mf/mf_fusion.h"
#include "bench.h"

namespace dl::bench {
namespace {

// Indices of the frames at the reference exposure, the reference first.
std::vector<int> ReferenceExposure(const test::Burst& burst) {
  // The reference goes in first and the loop skips its index, so it appears once. For exposures
  // -4, -2, 0, 0, 0 with reference 2 the result is 2, 3, 4.
  std::vector<int> frames{burst.reference};
  for (int i = 0; i < static_cast<int>(burst.frames.size()); ++i)
    if (i != burst.reference && burst.frames[i].ev == burst.frames[burst.reference].ev)
      frames.push_back(i);
  return frames;
}

void TileFusion(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  const std::vector<int> order = ReferenceExposure(burst);
  std::vector<std::vector<uint16_t>> planes(order.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ODL_RAWImage> frames;
    for (size_t i = 0; i < order.size(); ++i) {
      // The merge works in place, so each iteration needs fresh pixels. The copy comes before
      // data() is taken, because an assignment may reallocate the plane.
      planes[i] = burst.frames[order[i]].raw.pixels;
      test::Burst& shared = const_cast<test::Burst&>(burst);
      ODL_RAWImage r = test::RawImageOf(shared, order[i]);
      r.data = planes[i].data();
      frames.push_back(r);
    }
    auto mf = create_mf_impl(frames, static_cast<int>(frames.size()), nullptr, cv::Mat());
    mf->set_tilesize(32);
    // Copying the frames and creating the merger stay untimed; only process() is measured.
    state.ResumeTiming();
    if (mf->process() != 0) state.SkipWithError("the merge failed");
    state.PauseTiming();
    mf->release_buffers();
    // The timer must be running again before the next iteration, which begins by pausing it.
    state.ResumeTiming();
  }
}
// The iteration count is fixed at three rather than chosen by the benchmark library.
BENCHMARK(TileFusion)
    ->Name("tile fusion: six standard frames, in place")
    ->Apply(AsRow)
    ->Iterations(3);

}  // namespace
}  // namespace dl::bench
