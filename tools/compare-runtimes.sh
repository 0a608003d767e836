#!/usr/bin/env bash
# Times every node export of two builds of the deliverable on the CPU queue:
# ours (host SYCL runtime, default tree) against AdaptiveCpp's OpenMP backend.
#   tools/compare-runtimes.sh [OURS.so [ADAPTIVECPP.so [THREADS...]]]
# Both runtimes size their launches from OMP_NUM_THREADS (ours through
# libgomp, AdaptiveCpp's OpenMP backend through LLVM's libomp), so it is set
# per run. Extra benchmark flags go in BENCH_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."
ours=${1:-build/release/Vantor.AdaptiveCpp.HIP.so}
theirs=${2:-build/adaptivecpp/Vantor.AdaptiveCpp.HIP.so}
shift $(($# < 2 ? $# : 2))
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 8)
bench=build/release/bench/runtime/vantor_runtime_bench
copy_bench=build/release/bench/vantor_bench
for f in "$ours" "$theirs" "$bench"; do [ -e "$f" ] || { echo "missing $f" >&2; exit 2; }; done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# A kernel cache of our own (AdaptiveCpp removes JIT libraries that another
# process of the same executable may be loading), kept between runs: the first
# run compiles every kernel, which takes minutes.
export ACPP_APPDB_DIR=${ACPP_APPDB_DIR:-$PWD/build/release/bench/runtime/acpp-appdb}
mkdir -p "$ACPP_APPDB_DIR"

run() {  # run THREADS LIBRARY OUTPUT
  # Into a file: AdaptiveCpp writes its warnings to standard output.
  OMP_NUM_THREADS=$1 "$bench" --library="$2" --benchmark_out="$3" --benchmark_out_format=json \
    ${BENCH_FLAGS:-} >"$3.log" 2>&1 || { cat "$3.log" >&2; exit 1; }
}

for n in "${threads[@]}"; do
  echo "== OMP_NUM_THREADS=$n   $(uptime | sed 's/.*load average/load average/')"
  if [ -x "$copy_bench" ]; then
    OMP_NUM_THREADS=$n "$copy_bench" --benchmark_filter='^BM_CopyOpenMP(/|$)' --benchmark_format=json 2>/dev/null |
      jq -r '.benchmarks[0] | "copy bandwidth (BM_CopyOpenMP, read+write): \(.bytes_per_second / 1e9 | .*100 | round / 100) GB/s"'
  fi
  run "$n" "$ours" "$out/ours$n.json"
  run "$n" "$theirs" "$out/theirs$n.json"
  jq -nr --slurpfile a "$out/ours$n.json" --slurpfile b "$out/theirs$n.json" '
    def ms: if .error_occurred then null else .real_time end;
    def r2: . * 100 | round / 100 | tostring;
    ($b[0].benchmarks | map({key: .name, value: ms}) | from_entries) as $t |
    ["node", "ours ms", "AdaptiveCpp ms", "ours/AdaptiveCpp"],
    ($a[0].benchmarks[] | (.name | sub("/real_time$"; "")) as $n | ms as $o | $t[.name] as $x |
      [$n, (if $o then $o | r2 else "error" end), (if $x then $x | r2 else "error" end),
       (if $o and $x then $o / $x | r2 else "-" end)]) | @tsv' |
    awk -F'\t' '{ printf "%-18s %12s %16s %18s\n", $1, $2, $3, $4 }'
  echo "   after: $(uptime | sed 's/.*load average/load average/')"
done
