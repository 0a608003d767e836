#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice: release and sanitizer
# builds; then the fuzz corpus replay built by clang where that clang is
# installed, and the AdaptiveCpp build of the HIP deliverable where one is.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
jobs=$(nproc)
for variant in release sanitize; do
  dir=build/$variant
  extra=()
  [ "$variant" = sanitize ] && extra=(-DVANTOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests: $variant build =="
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

# The saved fuzz inputs once more, built by the fuzz targets' clang: its
# sanitizers catch what GCC's miss (an offset added to a null pointer). Only
# where that clang and its OpenMP are installed: installing them here would
# remove another LLVM's OpenMP (Debian's libomp-*-dev conflict).
source tools/fuzz-clang.sh
if dpkg -s "${fuzz_clang_packages[@]}" >/dev/null 2>&1; then
  dir=build/fuzz-replay
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_SANITIZE=ON -DVANTOR_BENCH=OFF \
    -DCMAKE_C_COMPILER="$fuzz_cc" -DCMAKE_CXX_COMPILER="$fuzz_cxx" >/dev/null
  cmake --build "$dir" -j "$jobs" --target fuzz/all
  echo "== fuzz corpus replay: $fuzz_cxx, ASan + UBSan =="
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -R '^fuzz_replay_'
else
  echo "clang fuzz replay skipped: ${fuzz_clang_packages[*]} not all installed (tools/fuzz.sh installs them)"
fi

# The HIP deliverable compiled by AdaptiveCpp, where an install of it is found.
acpp_prefix=${ACPP_PREFIX:-/opt/adaptivecpp}
if [ -x "$acpp_prefix/bin/acpp" ]; then
  tools/test-adaptivecpp.sh "$acpp_prefix"
else
  echo "AdaptiveCpp build skipped: no AdaptiveCpp in $acpp_prefix (tools/build-adaptivecpp.sh installs one)"
fi
