// The multi-frame denoise library merging the standard burst's six 0 EV frames in place, in
// the sample domain.
#include <cstring>
#include <vector>

#include "bench.h"
#include "kombra/kombra.h"

namespace dl::bench {
namespace {

void KombraSampleDomain(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  // The reference goes first, which is why idxref is 0 below. With reference 2 and frames 0, 1 and
  // 3 at the same EV, the order is 2, 0, 1, 3.
  std::vector<int> order{burst.reference};
  for (int i = 0; i < static_cast<int>(burst.frames.size()); ++i)
    if (i != burst.reference && burst.frames[i].ev == burst.frames[burst.reference].ev)
      order.push_back(i);
  // Sized once, outside the loop, so the planes stay at the same addresses while md.input
  // describes them.
  std::vector<test::RawPlane> planes(order.size());
  for (auto _ : state) {
    // The merge works in place, so each iteration assigns its frames again. Pausing here and
    // around the release leaves only kombra_process in the measured time.
    state.PauseTiming();
    kombra_param md;
    kombra_init(&md);
    md.stepmask = kKombraStepMerge;
    md.idxref = 0;
    md.csvar = 4.0f;
    md.sensorgain = static_cast<float>(burst.settings.gain);
    md.count = static_cast<int>(order.size());
    for (int c = 0; c < 4; ++c) md.blacklevel[c] = burst.settings.black_level;
    for (size_t i = 0; i < order.size(); ++i) {
      planes[i] = burst.frames[order[i]].raw;
      md.input[i] = test::OffscreenOf(burst, planes[i]);
    }
    state.ResumeTiming();
    if (kombra_process(&md) != 0) state.SkipWithError("the merge failed");
    state.PauseTiming();
    kombra_release(&md);
    state.ResumeTiming();
  }
}
BENCHMARK(KombraSampleDomain)
    ->Name("multi-frame denoise: six standard frames, sample domain, in place")
    ->Apply(AsRow)
    ->Iterations(3);

}  // namespace
}  // namespace dl::bench
