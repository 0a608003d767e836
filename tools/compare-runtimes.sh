#!/usr/bin/env bash
# Times every node export of two builds of the deliverable on the CPU queue:
# ours (host SYCL runtime, default tree) against AdaptiveCpp's OpenMP backend.
#   tools/compare-runtimes.sh [OURS.so [ADAPTIVECPP.so [THREADS...]]]
# Both runtimes size their launches from OMP_NUM_THREADS (ours through
# libgomp, AdaptiveCpp's OpenMP backend through LLVM's libomp), so it is set
# per run. Extra benchmark flags go in BENCH_FLAGS; REPEATS (default 3) sets
# how many alternating runs per node give the medians. One-thread runs of both
# libraries are pinned to the same CPU (PIN_CPU, default 0; empty to not pin):
# the vCPUs of a virtual machine need not be equally fast.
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

pin_cpu=${PIN_CPU-0}
run() {  # run THREADS LIBRARY NODE OUTPUT
  local pin=()
  [ "$1" = 1 ] && [ -n "$pin_cpu" ] && pin=(taskset -c "$pin_cpu")
  # Into a file: AdaptiveCpp writes its warnings to standard output.
  OMP_NUM_THREADS=$1 "${pin[@]}" "$bench" --library="$2" --benchmark_filter="^$3/" \
    --benchmark_out="$4" --benchmark_out_format=json ${BENCH_FLAGS:-} >"$4.log" 2>&1 ||
    { cat "$4.log" >&2; exit 1; }
}

# This machine's bandwidth drifts within a minute, so each node alternates
# between the two runtimes, REPEATS times, and the medians are compared.
repeats=${REPEATS:-3}
nodes=$(OMP_NUM_THREADS=1 "$bench" --library="$ours" --benchmark_list_tests 2>/dev/null | sed 's#/.*##')

for n in "${threads[@]}"; do
  echo "== OMP_NUM_THREADS=$n   $(uptime | sed 's/.*load average/load average/')"
  if [ -x "$copy_bench" ]; then
    OMP_NUM_THREADS=$n "$copy_bench" --benchmark_filter='^BM_CopyOpenMP(/|$)' --benchmark_format=json 2>/dev/null |
      jq -r '.benchmarks[0] | "copy bandwidth (BM_CopyOpenMP, read+write): \(.bytes_per_second / 1e9 | .*100 | round / 100) GB/s"'
  fi
  printf "%-18s %12s %16s %18s\n" node "ours ms" "AdaptiveCpp ms" "ours/AdaptiveCpp"
  for node in $nodes; do
    for r in $(seq "$repeats"); do
      run "$n" "$ours" "$node" "$out/ours.$n.$node.$r.json"
      run "$n" "$theirs" "$node" "$out/theirs.$n.$node.$r.json"
    done
    jq -nr --arg node "$node" --slurpfile a <(cat "$out"/ours."$n.$node".*.json) \
      --slurpfile b <(cat "$out"/theirs."$n.$node".*.json) '
      def times: map(.benchmarks[0] | if .error_occurred then null else .real_time end);
      def median: if any(. == null) then null else sort | .[length / 2 | floor] end;
      def r2: . * 100 | round / 100 | tostring;
      ($a | times | median) as $o | ($b | times | median) as $x |
      [$node, ($o // "error" | if type == "number" then r2 else . end),
       ($x // "error" | if type == "number" then r2 else . end),
       (if $o and $x then $o / $x | r2 else "-" end)] | @tsv' |
      awk -F'\t' '{ printf "%-18s %12s %16s %18s\n", $1, $2, $3, $4 }'
  done
  echo "   after: $(uptime | sed 's/.*load average/load average/')"
done
