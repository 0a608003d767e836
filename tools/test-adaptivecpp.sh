#!/usr/bin/env bash
# Builds the three deliverables with AdaptiveCpp (generic device code,
# compiled at run time for the device found), runs the node suites on
# AdaptiveCpp's CPU backend (HIP build) and on pocl's OpenCL device (oneAPI
# build), and the oneAPI build and probe library through their C interface on
# both devices.
#   tools/test-adaptivecpp.sh [PREFIX]     (PREFIX: $ACPP_PREFIX or /opt/adaptivecpp)
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-${ACPP_PREFIX:-/opt/adaptivecpp}}
[ -x "$prefix/bin/acpp" ] || { echo "no AdaptiveCpp in $prefix (tools/build-adaptivecpp.sh installs one)" >&2; exit 2; }
# What compiling and checking the HIP build needs beside AdaptiveCpp itself.
packages=(clang-19 libomp-19-dev llvm-19 python3 rocm-device-libs)
tools/install-packages.sh "${packages[@]}"
tools/setup.sh
jobs=$(nproc)
dir=build/adaptivecpp
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_ADAPTIVECPP=ON \
  -DAdaptiveCpp_DIR="$prefix/lib/cmake/AdaptiveCpp" -DVANTOR_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
echo "== tests: AdaptiveCpp build (CPU backend, OpenCL CPU device) =="
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
