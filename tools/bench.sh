#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build/bench) and runs them. Every figure is measured
# against its baseline in the same run and printed next to its budget, PASS or MISS; the exit
# status is non-zero when any figure misses. Arguments go to the benchmark programs, e.g.
# --benchmark_filter=frame. The writer's figures are measured with every flush delayed by 0, 20
# and 100 ms (tools/preload's slow-disk library), and the real game walks under Xvfb with 20 ms.
# Last, what the renderer the game chooses costs against OpenGL forced, the real game's frame
# pacing under Xvfb on OpenGL, on the software renderer and on the chosen one, on the
# machine as it is and with one busy loop per core, and, when TESSAN_RAYLIB_PREFIX names where a
# raylib 5.0 is installed, the game side by side with itself built on that raylib (in
# build/bench-raylib).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh

build=build/bench
cmake --preset bench >/dev/null
cmake --build "$build" --target tessan_bench_world tessan_bench_frame tessan_bench_writer tessan tessan_exec_clock \
  tessan_slow_disk tessan_present_times -j "$(nproc)"
slow_disk=$PWD/$build/tools/preload/libtessan_slow_disk.so
present_times=$PWD/$build/tools/preload/libtessan_present_times.so

status=0
: >"$build/bench-figures.txt"
for program in tessan_bench_world tessan_bench_frame; do
  log="$build/$program.log"
  # Each program works in a fresh directory under $build/bench and removes it afterwards.
  if ! "$build/bench/$program" "$@" 2>&1 | tee "$log"; then status=1; fi
  sed -n '/ figures (/,$p' "$log" >>"$build/bench-figures.txt"
done
for delay in 0 20 100; do
  log="$build/tessan_bench_writer-$delay.log"
  if ! LD_PRELOAD=$slow_disk TESSAN_SLOW_FSYNC_MS=$delay "$build/bench/tessan_bench_writer" "$@" 2>&1 |
    tee "$log"; then status=1; fi
  sed -n '/ figures (/,$p' "$log" >>"$build/bench-figures.txt"
done
log="$build/walk_frames.log"
if ! bash bench/walk_frames.sh "$PWD/$build/tessan" "$PWD/assets" "$slow_disk" "$present_times" 20 |
  tee "$log"; then status=1; fi
sed -n '/ figures (/,$p' "$log" >>"$build/bench-figures.txt"
log="$build/renderer_costs.log"
if ! bash bench/renderer_costs.sh "$PWD/$build/tessan" "$PWD/assets" "$present_times" \
  "$PWD/$build/bench/tessan_exec_clock" | tee "$log"; then status=1; fi
sed -n '/ figures (/,$p' "$log" >>"$build/bench-figures.txt"
for load in quiet busy; do
  for renderer in opengl software chosen; do
    log="$build/pacing_frames-$renderer-$load.log"
    if ! bash bench/pacing_frames.sh "$PWD/$build/tessan" "$PWD/assets" "$present_times" \
      "$renderer" "$load" | tee "$log"; then status=1; fi
    sed -n '/ figures (/,$p' "$log" >>"$build/bench-figures.txt"
  done
done

if [[ -n ${TESSAN_RAYLIB_PREFIX:-} ]]; then
  cmake -S . -B build/bench-raylib -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAN_USE_RAYLIB=ON \
    -DCMAKE_PREFIX_PATH="$TESSAN_RAYLIB_PREFIX" -DTESSAN_TESTS=OFF -DTESSAN_BENCH=OFF >/dev/null
  cmake --build build/bench-raylib --target tessan -j "$(nproc)"
  log="$build/raylib_side_by_side.log"
  if ! bash bench/raylib_side_by_side.sh "$PWD/$build/tessan" "$PWD/build/bench-raylib/tessan" \
    "$PWD/assets" "$present_times" | tee "$log"; then status=1; fi
  sed -n '/ figures (/,$p' "$log" >>"$build/bench-figures.txt"
else
  echo "Figure 14 (side by side with raylib 5.0) not measured: set TESSAN_RAYLIB_PREFIX" \
    "to where a raylib 5.0 is installed" | tee -a "$build/bench-figures.txt"
fi

echo
echo "==== All figures ===="
cat "$build/bench-figures.txt"
if ((status == 0)); then echo "All figures within budget."; else echo "Some figures MISSED their budget."; fi
exit "$status"
