#!/usr/bin/env bash
# Builds build/release/libdusklite.so and runs the tests. Enough on a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs="${DUSKLITE_JOBS:-$(nproc)}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs" "$@"
