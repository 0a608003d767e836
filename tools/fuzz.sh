#!/usr/bin/env bash
# Coverage-guided fuzzing of one export with clang's libFuzzer (ASan + UBSan).
#
#   tools/fuzz.sh EXPORT [SECONDS] [libFuzzer options...]
#   tools/fuzz.sh --list
#
# The probe library's exports are named probe/EXPORT (fuzz/probe/EXPORT.cpp).
#
# Builds build/fuzz with clang, then fuzzes fuzz/EXPORT.cpp for SECONDS
# (default 600), starting from fuzz/corpus/EXPORT. New inputs go to
# build/fuzz/corpus/EXPORT, crashes to build/fuzz/findings/EXPORT; the
# repository corpus is not touched (see fuzz/README.md for folding finds in).
# Not part of CI: tools/test.sh replays the saved corpus in the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--list" ]; then
  for f in fuzz/*.cpp; do basename "$f" .cpp; done
  for f in fuzz/probe/*.cpp; do echo "probe/$(basename "$f" .cpp)"; done
  exit 0
fi
export_name=${1:?usage: tools/fuzz.sh EXPORT [SECONDS] [libFuzzer options...]}
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
[ -f "fuzz/$export_name.cpp" ] || { echo "no fuzz target fuzz/$export_name.cpp" >&2; exit 2; }

# Fuzzing only: clang 19 with its libFuzzer and OpenMP runtimes (Debian 12; the
# same LLVM as the AdaptiveCpp toolchain: Debian's OpenMP runtimes of two LLVM
# versions cannot be installed together).
packages=(clang-19 libomp-19-dev)
tools/install-packages.sh "${packages[@]}"
tools/setup.sh

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 "${launcher[@]}" \
  -DVANTOR_FUZZ=ON -DVANTOR_BENCH=OFF >/dev/null
target="fuzz_${export_name//\//_}"
cmake --build build/fuzz -j "${FUZZ_BUILD_JOBS:-3}" --target "$target"

work=build/fuzz/corpus/$export_name
findings=build/fuzz/findings/$export_name
mkdir -p "$work" "$findings"
# The engine's kernels use every core; one worker keeps the run comparable.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
OMP_NUM_THREADS=${OMP_NUM_THREADS:-2} \
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
  -max_len=4096 -artifact_prefix="$findings/" -print_final_stats=1 "$@" \
  "$work" "fuzz/corpus/$export_name"
