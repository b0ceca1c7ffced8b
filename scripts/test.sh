#!/usr/bin/env bash
# Builds build/release/libdusklite.so and runs the tests. Enough on a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs="${DUSKLITE_JOBS:-$(nproc)}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
# The OpenCL tests run on PoCL, whose kernel cache is not safe for processes that build or first
# run the same program at once while it is cold: on a fresh machine, or after a program's source
# changed, a few such tests can fail so (a build refused, an abort or a crash inside the driver).
# The tests that failed run once more, one at a time, on the cache the first run filled, and a
# test that fails again fails the run.
if ! ctest --preset release -j "$jobs" "$@"; then
  echo "== the failed tests once more, one at a time"
  ctest --preset release --rerun-failed --output-on-failure "$@"
fi
