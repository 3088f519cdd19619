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

cleanup() {
  [[ -n ${GAME_PID:-} ]] && kill "$GAME_PID" 2>/dev/null || true
  [[ -n ${XVFB_PID:-} ]] && kill "$XVFB_PID" 2>/dev/null || true
  [[ -n ${WORK:-} && -z ${KEEP_WORK:-} ]] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT

# Starts the game in $WORK and waits for its window.
start_game() {
  (cd "$WORK" && exec "$GAME" >"$WORK/stdout.txt" 2>"$WORK/stderr.txt") &
  GAME_PID=$!
  wait_for_window
}

# Waits until the window of the game started as GAME_PID is mapped and has drawn a few frames;
# sets WID.
wait_for_window() {
  find_window 60 "$GAME_PID"
  [[ -n $WID ]] || kill -0 "$GAME_PID" 2>/dev/null || fail "the game exited before showing its window"
  [[ -n $WID ]] || fail "no window titled 'Tessan game' appeared within 60 s"
  focus_window "$WID" || fail "could not focus the game window"
}

# Sends Escape and waits for the game to exit; sets GAME_STATUS.
quit_game() {
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_exit 30 "$GAME_PID" || fail "the game did not exit within 30 s of Escape"
  GAME_STATUS=0
  wait "$GAME_PID" || GAME_STATUS=$?
  GAME_PID=""
}

# The game's own window: like a raylib window it opens centred on the screen, not at its corner.
screenshot() { x_call import -window "$WID" "$1" || fail "no screenshot of window $WID"; }

# "r,g,b" of one pixel of a PNG.
pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}

# Waits until the present-times preload library's log, $WORK/presents.txt, holds N presented
# frames; 1 when it does not within 20 s.
wait_for_presents() {
  local i
  for i in $(seq 400); do
    [[ -f $WORK/presents.txt ]] && (($(wc -l <"$WORK/presents.txt") >= $1)) && return 0
    sleep 0.05
  done
  return 1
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
