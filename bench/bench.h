// What every benchmark row shares. A row is a Google Benchmark function in a file of this folder,
// listed in CMakeLists.txt and registered with `BENCHMARK(Fn)->Apply(dl::bench::AsRow)`; its
// name is the row's label. The table gives each row's time in yardsticks: the time OpenCV takes
// on one thread to demosaic the standard burst's eight frames, measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include "support/burst.h"

namespace dl::bench {

// Library rows run on this many cores; the harness keeps the process to them.
inline constexpr int kLibraryCores = 8;

// Name of the row that every other is measured by.
inline constexpr const char* kYardstickName = "yardstick: OpenCV demosaic, 1 thread";

// The standard burst, made once and shared by every row.
const test::Burst& StandardBurstOnce();

// Real time in seconds, with iterations left to the library.
void AsRow(benchmark::internal::Benchmark* row);

}  // namespace dl::bench
