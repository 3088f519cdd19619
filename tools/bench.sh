#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build/bench) and runs them. Every figure is measured
# against its baseline in the same run and printed next to its budget, PASS or MISS; the exit
# status is non-zero when any figure misses. Arguments go to both benchmark programs, e.g.
# --benchmark_filter=frame.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAN_BENCH=ON >/dev/null
cmake --build "$build" --target tessan_bench_world tessan_bench_frame -j "$(nproc)"

status=0
: >"$build/bench-figures.txt"
for program in tessan_bench_world tessan_bench_frame; do
  log="$build/$program.log"
  # Each program works in a fresh directory under $build/bench and removes it afterwards.
  if ! "$build/bench/$program" "$@" 2>&1 | tee "$log"; then status=1; fi
  sed -n '/ figures (/,$p' "$log" >>"$build/bench-figures.txt"
done

echo
echo "==== All figures ===="
cat "$build/bench-figures.txt"
if ((status == 0)); then echo "All figures within budget."; else echo "Some figures MISSED their budget."; fi
exit "$status"
