#!/usr/bin/env bash
# The real game under Xvfb at its 60 FPS cap, standing at the start: the intervals between
# presented frames, from the present-times preload library's log, so the game carries no timing
# code. Beside them, shown only, the intervals between the calls to present: the part the game
# controls, without the X server's. Prints its figures like the benchmark programs, and exits 1
# on a miss.
# Usage: pacing_frames.sh TESSAN_BINARY ASSETS_DIR PRESENT_TIMES_LIBRARY RENDERER [LOAD [FRAMES]]
#   RENDERER  opengl or software (SDL's renderer; OpenGL is Mesa's llvmpipe without a GPU), or
#             chosen: none named, the one the game chooses (software on a CPU rasteriser)
#   LOAD      quiet, or busy: one busy loop per core while the frames are counted
GAME=$1 ASSETS=$2 PRESENT_TIMES=$3 RENDERER=$4 LOAD=${5:-quiet} FRAMES=${6:-600}
source "$(dirname "$0")/../tests/e2e/lib.sh"

SKIP=60 # startup frames: the chunks load and the caches warm up
FRAME_MS=$(awk "BEGIN { print 1000 / 60 }")

busy_pids=()
stop_busy() {
  local pid
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
trap 'stop_busy; cleanup' EXIT

# Under busy loops the chosen path is held to 1.5 ms: it is the software renderer without a GPU,
# whose present waits for the X server's copy (bench/README.md, "Frame pacing").
BUSY_SD_MS=1
case $RENDERER in
opengl) export SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=opengl ;;
software) export SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software ;;
chosen) export SDL_VIDEODRIVER=x11 && unset SDL_RENDER_DRIVER && BUSY_SD_MS=1.5 ;;
*) fail "renderer must be opengl, software or chosen, not '$RENDERER'" ;;
esac
[[ $LOAD == quiet || $LOAD == busy ]] || fail "load must be quiet or busy, not '$LOAD'"

start_xvfb
new_workdir
log=$WORK/presents.txt calls=$WORK/present-calls.txt
LD_PRELOAD=$PRESENT_TIMES TESSAN_PRESENT_LOG=$log TESSAN_PRESENT_CALL_LOG=$calls start_game
wait_for_presents "$SKIP" || fail "fewer than $SKIP frames presented within 20 s"
# Which renderer drew: OpenGL's driver is mapped into the game, or it is not.
if grep -qE '_dri\.so|/libGLX?[-.]' "/proc/$GAME_PID/maps"; then drew=opengl; else drew=software; fi
[[ $RENDERER == chosen ]] && RENDERER="chosen ($drew)"

if [[ $LOAD == busy ]]; then
  for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    busy_pids+=($!)
  done
fi
first=$(wc -l <"$log")
# A deadline only bounds a hung or starved game: the frames are what is waited for. The log is
# looked at once a second: each look starts processes, which take cores from the frames measured.
deadline=$((SECONDS + 120))
while (($(wc -l <"$log") < first + FRAMES + 1)); do
  ((SECONDS < deadline)) || fail "fewer than $FRAMES frames presented within 120 s"
  sleep 1
done
loadavg=$(cut -d' ' -f1 /proc/loadavg)
stop_busy
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS"

# Intervals in ms of frames first+1 to first+FRAMES+1 of a log, sorted: mawk has no sort.
intervals() {
  sed -n "$((first + 1)),$((first + FRAMES + 1))p" "$1" |
    awk 'NR > 1 { printf "%.4f\n", ($1 - prev) / 1e6 } { prev = $1 }' | sort -n
}
call_stats=$(intervals "$calls" | awk '
  { v[++n] = $1; sum += $1; sumsq += $1 * $1 }
  END {
    mean = sum / n
    printf "sd %.3f, p99 %.3f, max %.3f ms", sqrt((sumsq - n * mean * mean) / (n - 1)),
           v[int(0.99 * (n - 1)) + 1], v[n]
  }')
intervals "$log" | awk -v frame="$FRAME_MS" -v renderer="$RENDERER" -v load="$LOAD" -v busy_sd="$BUSY_SD_MS" \
  -v loadavg="$loadavg" -v calls="$call_stats" '
  { v[++n] = $1; sum += $1; sumsq += $1 * $1 }
  function row(fig, what, measured, budget, ok) {
    printf "%-4s %-52s %9.3f ms %12s  %s\n", fig, what, measured, budget, ok ? "PASS" : "MISS"
    if (!ok) missed = 1
  }
  END {
    mean = sum / n
    sd = sqrt((sumsq - n * mean * mean) / (n - 1))
    p1 = v[int(0.01 * (n - 1)) + 1]
    p99 = v[int(0.99 * (n - 1)) + 1]
    worst = v[n]
    over20 = 0
    for (i = 1; i <= n; i++) if (v[i] > 20) over20++
    fig = load == "busy" ? "12" : "11"
    printf "\nPacing figures (the real game under Xvfb, %s, %s, load average %s)\n", renderer,
           load == "busy" ? "one busy loop per core" : "quiet", loadavg
    printf "%-4s %-52s %12s %12s  %s\n", "fig", "what", "measured", "budget", "result"
    if (load == "busy") {
      row(fig "a", "sd of the intervals between presents", sd, "<= " busy_sd " ms", sd <= busy_sd + 0)
      row(fig "b", "longest interval", worst, "<= 25 ms", worst <= 25)
    } else {
      dev = (mean - frame) / frame
      row(fig "a", sprintf("mean interval (%+.2f%% of 1/60 s)", 100 * dev), mean,
          "1/60 s +-0.3%", dev <= 0.003 && dev >= -0.003)
      row(fig "b", "sd of the intervals", sd, "<= 0.2 ms", sd <= 0.2)
      row(fig "c", "99th percentile interval", p99, "<= 17.5 ms", p99 <= 17.5)
      printf "%-4s %-52s %9.3f ms %12s\n", fig "d", "longest interval", worst, "shown only"
    }
    printf "     %d intervals: mean %.3f, sd %.3f, p1 %.3f, p99 %.3f, max %.3f ms, %d over 20 ms\n",
           n, mean, sd, p1, p99, worst, over20
    printf "     between the calls to present: %s\n", calls
    exit missed
  }'
