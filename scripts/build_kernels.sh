#!/usr/bin/env bash
# Builds every GPU program the library holds, in buffer and image memory and in float and half
# storage, on the machine's OpenCL device (CI builds one shape of each kernel source).
#   scripts/build_kernels.sh [build folder]   (default build/release)
set -euo pipefail
build="${1:-build/release}"
cmake --build "$build" --target orvnn_gpu_tests orvnn_gpu_image_tests
export DUSKLITE_BUILD_ALL_KERNELS=1
for program in orvnn_gpu_tests orvnn_gpu_image_tests; do
  "$build/tests/orvnn/gpu/$program" --gtest_filter='*EveryKernelSourceBuilds*'
done
