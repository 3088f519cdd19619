#!/usr/bin/env bash
# record_window.sh TESSAN ASSETS_DIR OUT_DIR
# One session of the real binary in a real X window (Xvfb), keys sent with xdotool, under strace:
# 24 steps right across a chunk border, a tree planted, one collected, then Escape. The log goes
# to OUT_DIR/window/trace.log, like record.sh's sessions.
set -euo pipefail
GAME=$(realpath "$1")
ASSETS=$(realpath "$2")
out=$(realpath -m "$3")/window
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/strace_calls.sh"

rm -rf "$out"
WORK=$out/root
KEEP_WORK=1
mkdir -p "$WORK/assets"
cp "$ASSETS/tiles.png" "$WORK/assets/"
start_xvfb
# Taps wait for presented frames; the log lies outside the traced world.
present_log_env "$out/presents.txt"
(cd "$WORK" && exec env "${PRESENT_ENV[@]}" strace "${strace_options[@]}" -o ../trace.log "$GAME" \
  >"$WORK/stdout.txt" 2>"$WORK/stderr.txt") &
GAME_PID=$!
wait_for_window
for _ in $(seq 24); do tap d; done
tap space
tap a
tap Right
quit_game
((GAME_STATUS == 0)) || fail "the game exited with status $GAME_STATUS"
echo "window: $(wc -l <"$out/trace.log") log lines"
