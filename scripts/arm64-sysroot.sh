#!/usr/bin/env bash
# Builds build/arm64-sysroot: Debian's arm64 development packages that the cross-build links
# against and that the tests load under qemu-user, unpacked with dpkg-deb. apt runs on a private
# state (lists, cache, an empty package status) with arm64 as its only architecture, over this
# machine's own apt sources, so the host's package database is never touched. A rerun with the
# same script is a no-op.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --arm64

out="${DUSKLITE_ARM64_SYSROOT:-$PWD/build/arm64-sysroot}"
state="$PWD/build/arm64-apt"

# Linked, so wanted with everything they load.
linked=(
  libc6-dev libstdc++-12-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-video-dev
  libhwy-dev libgtest-dev libgmock-dev libpng-dev opencl-c-headers
)
# OpenCV's CMake package checks that the library of every module exists; the modules that are
# never linked are unpacked alone, without what they load.
files_only=(libopencv-dev)

stamp="$out/.packages"
wanted="$(sha256sum <"$0")"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
  echo "arm64 sysroot: up to date"
  exit 0
fi

mkdir -p "$state"/{lists/partial,cache/archives/partial,debs}
: >"$state/status"
apt_opts=(
  -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64"
  -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists"
  -o "Dir::State::status=$state/status" -o "Dir::Cache=$state/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root" -o "APT::Install-Recommends=false"
)
apt-get "${apt_opts[@]}" -qq update

# The dependency closure of the linked packages, solved by apt against an empty system.
apt-get "${apt_opts[@]}" -qq -y --download-only install "${linked[@]}" >/dev/null

# The OpenCV runtime libraries that libopencv-dev names, and libopencv-dev itself.
mapfile -t extra < <(apt-cache "${apt_opts[@]}" depends --recurse --no-recommends --no-suggests \
  --no-conflicts --no-breaks --no-replaces --no-enhances "${files_only[@]}" |
  grep -E '^libopencv-[a-z0-9]+406$' | sort -u)
(cd "$state/cache/archives" && apt-get "${apt_opts[@]}" -qq download "${files_only[@]}" "${extra[@]}")

rm -rf "$out"
mkdir -p "$out"
for deb in "$state"/cache/archives/*.deb; do
  dpkg-deb -x "$deb" "$out"
done

# Absolute links point into the host; make them relative to the sysroot.
while IFS= read -r -d '' link; do
  target="$(readlink "$link")"
  [[ "$target" == /* ]] || continue
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$out$target")" "$link"
done < <(find "$out" -type l -print0)

# Links that Debian's maintainer scripts would make, choosing the BLAS and LAPACK in use.
multiarch="$out/usr/lib/aarch64-linux-gnu"
for lib in blas lapack; do
  [[ -e "$multiarch/lib$lib.so.3" ]] || ln -s "$lib/lib$lib.so.3" "$multiarch/lib$lib.so.3"
done

echo "$wanted" >"$stamp"
echo "arm64 sysroot: $(find "$state/cache/archives" -name '*.deb' | wc -l) packages in $out"
