#!/usr/bin/env bash
# The real game under Xvfb, walking right across chunk borders with every flush delayed: the gaps
# between presented frames, from a log the present-times preload library writes, so the game
# carries no timing code. Prints its figure like the benchmark programs, and exits 1 on a miss.
# Usage: walk_frames.sh TESSAN_BINARY ASSETS_DIR SLOW_DISK_LIBRARY PRESENT_TIMES_LIBRARY
#        [FLUSH_DELAY_MS [WALK_SECONDS]]
GAME=$1 ASSETS=$2 SLOW_DISK=$3 PRESENT_TIMES=$4 DELAY_MS=${5:-20} WALK_SECONDS=${6:-14}
source "$(dirname "$0")/../tests/e2e/lib.sh"

FRAME_MS=16.667 # the game's 60 FPS target
BUDGET_MS=$(awk -v f="$FRAME_MS" 'BEGIN { printf "%.1f", 2 * f }')

start_xvfb
new_workdir
log=$WORK/presents.txt
LD_PRELOAD=$SLOW_DISK:$PRESENT_TIMES TESSAN_SLOW_FSYNC_MS=$DELAY_MS TESSAN_PRESENT_LOG=$log \
  start_game
# Startup syncs the directories it makes, before the first frame.
wait_for_presents 30 || [[ -f $log ]] || fail "no frame was presented"

# From (10, 10), D held: a step every 0.2 s, across the borders at x = 32 and x = 64.
first=$(wc -l <"$log")
xdotool keydown d
sleep "$WALK_SECONDS"
xdotool keyup d
last=$(wc -l <"$log")
sleep 0.3
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS"
chunks=$(ls "$WORK/data/worlds/test_world/chunks" | grep -c '\.chunk$')

# Gaps in ms, sorted: mawk has no sort of its own.
gaps=$(sed -n "$((first + 1)),${last}p" "$log" |
  awk 'NR > 1 { printf "%.3f\n", ($1 - prev) / 1e6 } { prev = $1 }' | sort -n)
[[ -n $gaps ]] || fail "no frames presented during the walk"
awk -v budget="$BUDGET_MS" -v delay="$DELAY_MS" -v walk="$WALK_SECONDS" -v chunks="$chunks" '
  { gaps[++n] = $1 }
  END {
    worst = gaps[n]
    p99 = gaps[int(0.99 * (n - 1)) + 1]
    printf "\nWalk figures (the real game under Xvfb)\n"
    printf "%-4s %-52s %12s %12s  %s\n", "fig", "what", "measured", "budget", "result"
    what = sprintf("worst gap between presented frames, flush +%d ms", delay)
    printf "%-4s %-52s %9.1f ms %9s ms  %s\n", "10", what, worst, "<= " budget,
           worst <= budget ? "PASS" : "MISS"
    printf "     walking right %d s: %d frames, p99 gap %.1f ms, %d chunk files made\n",
           walk, n + 1, p99, chunks
    exit worst <= budget ? 0 : 1
  }' <<<"$gaps"
