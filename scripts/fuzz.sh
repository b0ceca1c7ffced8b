#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer (float
# casts included) into build/fuzz; with --build, only that. With --replay, as CI does: every
# committed corpus once, then each target for a fixed number of inputs (at most
# DUSKLITE_FUZZ_SECONDS, default 60). Otherwise runs every target at once for SECONDS (default
# 3600) from its corpus, one worker each, and prints each target's executions a second; what they
# find is in build/fuzz/tests/fuzz/findings, and becomes a case in the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
scripts/deps.sh --fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-sanitize-recover=all"
flags+=" -fno-omit-frame-pointer"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" \
  "-DDUSKLITE_FUZZ_SECONDS=${DUSKLITE_FUZZ_SECONDS:-60}" \
  -DDUSKLITE_BUILD_FUZZ=ON -DDUSKLITE_BUILD_BENCH=OFF -DDUSKLITE_WARNINGS_AS_ERRORS=OFF >/dev/null
cmake --build build/fuzz -j "${DUSKLITE_JOBS:-$(nproc)}" --target fuzzers

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
[[ "${1:-}" == "--build" ]] && exit
if [[ "${1:-}" == "--replay" ]]; then
  ctest --test-dir build/fuzz -L fuzz -j "${DUSKLITE_JOBS:-$(nproc)}" --output-on-failure
  exit
fi

seconds="${1:-3600}"
((seconds > 0)) || { echo "fuzz.sh: SECONDS must be positive" >&2; exit 2; }
# Absolute paths: a target may change its working folder.
bin="$root/build/fuzz/tests/fuzz"
mkdir -p "$bin/findings" "$bin/logs"
pids=()
targets=(interface_fuzzer dump_fuzzer model_blob_fuzzer model_file_fuzzer capture_fuzzer)
# Starts one run: its name, the target, then settings of the environment for it.
start() {
  local name="$1" target="$2"
  shift 2
  mkdir -p "$bin/found/$name"
  env "$@" "$bin/$target" -dict="$root/tests/fuzz/$target.dict" -max_total_time="$seconds" \
    -rss_limit_mb=4096 -timeout=60 -print_final_stats=1 -artifact_prefix="$bin/findings/$name-" \
    "$bin/found/$name" "$root/tests/fuzz/corpus/$target" >"$bin/logs/$name.log" 2>&1 &
  pids+=($!)
}
for target in "${targets[@]}"; do start "$target" "$target"; done
# The whole-capture target once more, with the machine's OpenCL.
start capture_fuzzer_opencl capture_fuzzer DUSKLITE_FUZZ_OPENCL=1
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in "${targets[@]}" capture_fuzzer_opencl; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$bin/logs/$target.log" | grep -o '[0-9]*$')
  printf '%-20s %10s executions, %8s a second\n' "$target" "${runs:-?}" \
    "$(( ${runs:-0} / seconds ))"
done
ls "$bin/findings"
exit "$status"
