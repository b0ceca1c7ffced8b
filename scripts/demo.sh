#!/usr/bin/env bash
# Builds the library and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${DUSKLITE_JOBS:-$(nproc)}" --target night_capture
mkdir -p build/demo
build/release/examples/night_capture build/demo
