// Runs the rows and prints the yardstick table after Google Benchmark's own listing.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench.h"

namespace dl::bench {
namespace {

constexpr std::string_view kStagePrefix = "stage: ";

// Google Benchmark's console listing, keeping each row's real time per iteration.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0) continue;
      rows_.emplace_back(Label(run.run_name),
                         run.real_accumulated_time / static_cast<double>(run.iterations));
      // A row's stages, in seconds, become rows of their own under it.
      for (const auto& [name, counter] : run.counters)
        if (name.starts_with(kStagePrefix))
          rows_.emplace_back("  " + name.substr(kStagePrefix.size()), counter.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // False when the yardstick did not run.
  bool PrintTable() const {
    double yardstick = 0;
    for (const auto& [name, seconds] : rows_)
      if (name.starts_with(kYardstickName)) yardstick = seconds;
    if (yardstick <= 0) {
      std::fprintf(stderr, "bench: the yardstick row did not run\n");
      return false;
    }
    std::printf("\nyardstick: %.4f s; library rows on %d cores\n", yardstick, kLibraryCores);
    std::printf("%-56s %12s %12s\n", "row", "seconds", "yardsticks");
    for (const auto& [name, seconds] : rows_)
      std::printf("%-56s %12.4f %12.2f\n", name.c_str(), seconds, seconds / yardstick);
    return true;
  }

 private:
  // The row's name with its arguments and threads, without how it was timed.
  static std::string Label(const benchmark::BenchmarkName& name) {
    std::string label = name.function_name;
    for (const std::string* part : {&name.args, &name.threads})
      if (!part->empty()) label += "/" + *part;
    return label;
  }

  std::vector<std::pair<std::string, double>> rows_;
};

// Keeps the process to the first kLibraryCores cores it may use.
void KeepToLibraryCores() {
  cpu_set_t allowed, kept;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  CPU_ZERO(&kept);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < kLibraryCores; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      ++n;
    }
  sched_setaffinity(0, sizeof(kept), &kept);
}

}  // namespace
}  // namespace dl::bench

int main(int argc, char** argv) {
  dl::bench::KeepToLibraryCores();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  dl::bench::TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.PrintTable() ? 0 : 1;
}
