#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libopencv-dev libhwy-dev libgtest-dev libgmock-dev libbenchmark-dev libpng-dev
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd clang-format clang-tidy
)
if [[ "${1:-}" == "--arm64" ]]; then
  packages+=(g++-aarch64-linux-gnu qemu-user)
fi
# The fuzzer: clang 15 (half-precision floats on x86-64) with its libFuzzer and sanitizers.
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-15 libclang-common-15-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
