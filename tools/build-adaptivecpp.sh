#!/usr/bin/env bash
# Builds AdaptiveCpp (SYCL compiler and runtime, HIP and CPU backends) from a
# source checkout and installs it into PREFIX, for the HIP deliverable.
#   tools/build-adaptivecpp.sh SOURCE [PREFIX]      (PREFIX: /opt/adaptivecpp)
# Does nothing when PREFIX already holds a build of that same source.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 SOURCE [PREFIX]" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
prefix=${2:-/opt/adaptivecpp}
[ -f "$source_dir/CMakeLists.txt" ] || { echo "$source_dir: not an AdaptiveCpp checkout" >&2; exit 2; }

# Debian 12: LLVM/clang 15 (AdaptiveCpp's compiler plugin) and ROCm 5.2 (HIP).
packages=(cmake ninja-build python3 libboost-context-dev libboost-fiber-dev
          llvm-15-dev libclang-15-dev clang-15 lld-15 libomp-15-dev
          hipcc libamdhip64-dev rocm-device-libs)
"$(dirname "$0")"/install-packages.sh "${packages[@]}"

# The stamp names the source it was built from; another source rebuilds.
revision=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null || echo unknown)
stamp="$prefix/.vantor-build"
if [ -x "$prefix/bin/acpp" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$revision" ]; then
  echo "AdaptiveCpp $revision already in $prefix"
  exit 0
fi

build_dir=$(mktemp -d "${TMPDIR:-/tmp}/adaptivecpp-build.XXXXXX")
trap 'rm -rf "$build_dir"' EXIT
cmake -S "$source_dir" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
  -DLLVM_DIR=/usr/lib/llvm-15/lib/cmake/llvm \
  -DCLANG_EXECUTABLE_PATH=/usr/bin/clang++-15 \
  -DWITH_ROCM_BACKEND=ON -DROCM_PATH=/usr \
  -DWITH_CUDA_BACKEND=OFF -DWITH_OPENCL_BACKEND=OFF -DWITH_LEVEL_ZERO_BACKEND=OFF
cmake --build "$build_dir" -j "$(nproc)"
cmake --install "$build_dir"
echo "$revision" > "$stamp"
echo "AdaptiveCpp $revision installed in $prefix"
