#!/usr/bin/env bash
# Builds the interface's fuzzer with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# into build/fuzz and runs it for SECONDS (default 1200) on the corpus in build/fuzz/corpus.
# Findings are written into build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --fuzz
seconds="${1:-1200}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  -DDUSKLITE_BUILD_FUZZ=ON -DDUSKLITE_BUILD_BENCH=OFF -DDUSKLITE_WARNINGS_AS_ERRORS=OFF >/dev/null
cmake --build build/fuzz -j "${DUSKLITE_JOBS:-$(nproc)}" --target capture_fuzzer
mkdir -p build/fuzz/corpus build/fuzz/findings
ASAN_OPTIONS="detect_leaks=1" \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
  build/fuzz/tests/fuzz/capture_fuzzer -max_total_time="$seconds" -rss_limit_mb=4096 \
  -artifact_prefix=build/fuzz/findings/ build/fuzz/corpus
