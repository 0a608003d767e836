#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice: release and sanitizer
# builds; then the AdaptiveCpp build of the HIP deliverable where one is installed.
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

# The HIP deliverable compiled by AdaptiveCpp, where an install of it is found.
acpp_prefix=${ACPP_PREFIX:-/opt/adaptivecpp}
if [ -x "$acpp_prefix/bin/acpp" ]; then
  tools/test-adaptivecpp.sh "$acpp_prefix"
else
  echo "AdaptiveCpp build skipped: no AdaptiveCpp in $acpp_prefix (tools/build-adaptivecpp.sh installs one)"
fi
