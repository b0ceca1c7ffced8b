#!/usr/bin/env bash
# Builds and runs the benchmarks and prints the yardstick table. Arguments go to the benchmark
# program, e.g. --benchmark_filter=REGEX.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${DUSKLITE_JOBS:-$(nproc)}" --target dusklite_bench
build/release/bench/dusklite_bench "$@"
