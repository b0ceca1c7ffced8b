// The yardstick, and the rows that need no library stage.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench.h"
#include "support/opencv_bayer.h"

namespace dl::bench {

const test::Burst& StandardBurstOnce() {
  static const test::Burst burst = test::MakeBurst(test::StandardBurst());
  return burst;
}

void AsRow(benchmark::internal::Benchmark* row) {
  row->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

namespace {

// Bilinear demosaic of the eight frames, 16 bits, on one thread.
void Yardstick(benchmark::State& state) {
  const test::Burst& burst = StandardBurstOnce();
  const int code = test::OpenCvBayerToBgr(burst.settings.pattern);
  std::vector<cv::Mat> bayer, colour(burst.frames.size());
  for (const test::Frame& frame : burst.frames)
    bayer.emplace_back(frame.raw.height, frame.raw.width, CV_16UC1,
                       const_cast<uint16_t*>(frame.raw.pixels.data()));
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  // Once untimed, so that the destinations are allocated and touched.
  for (size_t i = 0; i < bayer.size(); ++i) cv::cvtColor(bayer[i], colour[i], code);
  for (auto _ : state)
    for (size_t i = 0; i < bayer.size(); ++i) {
      cv::cvtColor(bayer[i], colour[i], code);
      benchmark::DoNotOptimize(colour[i].data);
    }
  cv::setNumThreads(threads);
}
BENCHMARK(Yardstick)->Name(kYardstickName)->Apply(AsRow);

// Making the standard burst, which every test and row starts from.
void StandardBurstGeneration(benchmark::State& state) {
  test::BurstSettings settings = test::StandardBurst();
  settings.threads = kLibraryCores;
  for (auto _ : state) benchmark::DoNotOptimize(test::MakeBurst(settings).frames.data());
}
BENCHMARK(StandardBurstGeneration)
    ->Name("test support: make the standard burst")
    ->Apply(AsRow)
    ->Iterations(2);

}  // namespace
}  // namespace dl::bench
