# Shared helpers for driving the real game binary in a real X window under Xvfb.
# Source it with GAME (the tessan binary) and ASSETS (the assets directory) set.

set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  describe_game "${GAME_PID:-}" "${WORK:-}/stderr.txt"
  exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"

# A fresh, empty working directory with the atlas in place.
new_workdir() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessan-e2e-XXXXXX")
  mkdir -p "$WORK/assets"
  cp "$ASSETS/tiles.png" "$WORK/assets/"
}

# Every exit path, a failure too, leaves nothing running and nothing mounted: the game and the
# X server are ended (SIGKILL after a short grace), then every mount in MOUNTS is undone.
MOUNTS=()
cleanup() {
  end_process "${GAME_PID:-}"
  GAME_PID=""
  end_process "${XVFB_PID:-}"
  XVFB_PID=""
  local m
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
  MOUNTS=()
  [[ -n ${WORK:-} && -z ${KEEP_WORK:-} ]] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT
# An interrupted run (Ctrl-C, ctest's timeout) goes through the same cleanup.
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the game in $WORK, logging its presented frames to $WORK/presents.txt, and waits until it
# draws in its window. A caller's LD_PRELOAD and other variables reach the game. With a NAME, its
# logs are NAME-presents.txt, NAME-stdout.txt and NAME-stderr.txt in GAME_LOGS (default $WORK).
start_game() {
  local logs=${GAME_LOGS:-$WORK}/${1:+$1-}
  present_log_env "${logs}presents.txt"
  (cd "$WORK" && exec env "${PRESENT_ENV[@]}" "$GAME" >"${logs}stdout.txt" 2>"${logs}stderr.txt") &
  GAME_PID=$!
  wait_for_window
}

# Waits until the window of the game started as GAME_PID is mapped, has the focus and has
# presented two frames: the game's frame loop runs, so its world is open and locked. Sets WID;
# 1 when no window appeared, for a caller whose fail() returns.
wait_for_window() {
  find_window "$PRESENT_LIMIT" "$GAME_PID"
  if [[ -z $WID ]]; then
    kill -0 "$GAME_PID" 2>/dev/null || { fail "the game exited before showing its window"; return 1; }
    fail "no window titled 'Tessan game' appeared within $PRESENT_LIMIT s"
    return 1
  fi
  wait_for_presents 2 || fail "the game presented no frame within $PRESENT_LIMIT s of its window"
  # Looked up again once frames are presented: SDL may make the window anew for its renderer,
  # and the first one found is then gone.
  local deadline=$((SECONDS + PRESENT_LIMIT))
  until find_window "$PRESENT_LIMIT" "$GAME_PID" && [[ -n $WID ]] && focus_once "$WID"; do
    ((SECONDS < deadline)) || { fail "could not focus the game window"; return 1; }
    kill -0 "$GAME_PID" 2>/dev/null || { fail "the game exited before taking the focus"; return 1; }
    sleep 0.05
  done
}

# Sends Escape and waits for the game to exit; sets GAME_STATUS.
quit_game() {
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  # A caller whose fail() returns gets the hung game ended, not a wait without end.
  wait_for_exit "$PRESENT_LIMIT" "$GAME_PID" ||
    { fail "the game did not exit within $PRESENT_LIMIT s of Escape"; end_process "$GAME_PID"; }
  GAME_STATUS=0
  wait "$GAME_PID" || GAME_STATUS=$?
  GAME_PID=""
}

# Escape, and once the game's exit wait says what it waits for (a line on the error output, in the
# file $1, and then in its window, presented), Escape again: the game quits without those saves.
quit_game_giving_up() {
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_exit_wait_shown "$1"
  quit_game
}

# The exit wait has said what it waits for, on the error output (the file $1) and in frames
# presented since: only then does a second Escape count.
wait_for_exit_wait_shown() {
  wait_until "$PRESENT_LIMIT" grep -qF "Waiting for the disk to save" "$1" ||
    fail "the game did not say what its exit waits for"
  wait_for_more_presents 3 || fail "the game presented no frames of its exit wait"
}

# The game's own window: like a raylib window it opens centred on the screen, not at its corner.
# Taken once the game has presented $2 more frames (2 by default), so the picture shows what the
# last key did.
screenshot() {
  wait_for_more_presents "${2:-2}" || fail "the game presented no frames for a screenshot"
  grab_window "$WID" "$1" || fail "no screenshot of window $WID"
}

# "r,g,b" of one pixel of a PNG.
pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}

# What the game printed on its standard output, in the file $1, without the log lines raylib prints
# there ("INFO: ...", "WARNING: ...") when the game runs on raylib.
game_stdout() {
  if game_on_raylib; then grep -vE '^(TRACE|DEBUG|INFO|WARNING|ERROR|FATAL): ' "$1" || true; else cat "$1"; fi
}

chunk_files() { (cd "$WORK/data/worlds/test_world/chunks" && ls -1 | sort | tr '\n' ' '); }

# The type byte of a tile in a chunk file: record (lx, ly) starts at 16 + 23 * (32 * lx + ly).
tile_type_byte() {
  local file=$1 lx=$2 ly=$3
  od -An -tu1 -j $((16 + 23 * (32 * lx + ly) + 20)) -N1 "$file" | tr -d ' '
}

# What the game draws for atlas cell (COL, ROW) tinted "r,g,b" at the camera's zoom of 3, written
# to OUT: each atlas pixel times tint / 255 per channel, as the platform multiplies, blown up to a
# 3 x 3 block and laid over the picture UNDER (a file), or over the black background.
drawn_cell() {
  local out=$1 col=$2 row=$3 tint=$4 under=${5:-xc:black} r g b
  IFS=, read -r r g b <<<"$tint"
  convert -size 48x48 "$under" \( "$ASSETS/tiles.png" -crop "16x16+$((16 * col))+$((16 * row))" +repage \
    -sample 300% -channel R -evaluate multiply "$(awk "BEGIN{print $r / 255}")" \
    -channel G -evaluate multiply "$(awk "BEGIN{print $g / 255}")" \
    -channel B -evaluate multiply "$(awk "BEGIN{print $b / 255}")" +channel \) \
    -compose over -composite "$out"
}

# How many pixels of the 48 x 48 block at (X, Y) of a screenshot differ from the picture EXPECTED,
# beyond a renderer's rounding.
block_mismatch() {
  local shot=$1 x=$2 y=$3 expected=$4
  convert "$shot" -crop "48x48+$x+$y" +repage "$WORK/block.png"
  compare -metric AE -fuzz 2% "$expected" "$WORK/block.png" null: 2>&1 || true
}
