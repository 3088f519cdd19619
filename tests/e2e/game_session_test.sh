#!/usr/bin/env bash
# A player's first sessions with the real binary: first start, walking to a tree and collecting
# it, a restart, walking across a chunk border, and quitting with Escape.
# Usage: game_session_test.sh TESSAN_BINARY ASSETS_DIR [SCREENSHOT_OUT [WORLD_TOOL MAP_OUT]]
GAME=$1 ASSETS=$2 SHOT_OUT=${3:-} WORLD_TOOL=${4:-} MAP_OUT=${5:-}
source "$(dirname "$0")/lib.sh"

start_xvfb
new_workdir

# ---- First start in an empty directory ----
start_game
[[ -d $WORK/data/worlds ]] || fail "data/worlds was not created"
read -r w h < <(window_size "$WID")
[[ $w == 1280 && $h == 720 ]] || fail "window is ${w}x${h}, expected 1280x720"
# The start tree's chunk is saved at startup and the player's by the first frame, both by the
# background writer: the files appear when it gets to them.
start_files() { files=$(chunk_files); [[ $files == "0_0.chunk 12_12.chunk " ]]; }
wait_until "$PRESENT_LIMIT" start_files || fail "chunk files after start: $files"

shot=$WORK/first.png
screenshot "$shot"
start_files || fail "chunk files a few frames after start: $files"
# World x < 0 is not loaded yet: the left edge is background.
[[ $(pixel "$shot" 60 600) == "0,0,0" ]] || fail "background at (60, 600) is $(pixel "$shot" 60 600)"
# The FPS counter: green, or orange or red below 30 and 15 FPS, as a busy machine may show it
# in the first half second. The status line is red.
fps_drawn=""
for colour in 'rgb(0,158,47)' 'rgb(255,161,0)' 'rgb(230,41,55)'; do
  convert "$shot" -crop 130x20+5+5 +repage -fill black +opaque "$colour" -format '%[fx:mean>0]' info: |
    grep -q 1 && fps_drawn=yes
done
[[ -n $fps_drawn ]] || fail "no FPS counter at the top left"
convert "$shot" -crop 500x20+5+25 +repage -fill black +opaque 'rgb(230,41,55)' -format '%[fx:mean>0]' info: | grep -q 1 ||
  fail "no red status line under the FPS counter"
# The pictures of the first frame, each its atlas cell times its tint: the camera puts the
# player's tile (10, 10) at screen (616, 336), and a tile is 48 pixels wide at zoom 3.
drawn_cell "$WORK/ground.png" 1 2 30,30,0
drawn_cell "$WORK/tree.png" 0 1 17,87,30
drawn_cell "$WORK/player.png" 27 0 0,82,172 "$WORK/ground.png"
for check in "ground 11 10" "ground 9 11" "tree 16 16" "player 10 10"; do
  read -r what x y <<<"$check"
  n=$(block_mismatch "$shot" $((616 + 48 * (x - 10))) $((336 + 48 * (y - 10))) "$WORK/$what.png")
  [[ $n == 0 ]] || fail "the $what at tile ($x, $y) is not drawn as expected: $n of 2304 pixels differ"
done

# ---- Walk to (15, 16) and collect the tree at (16, 16) ----
for _ in 1 2 3 4 5; do tap d; done
for _ in 1 2 3 4 5 6; do tap s; done
# The view a player has here: the tree to collect right beside them.
[[ -n $SHOT_OUT ]] && screenshot "$SHOT_OUT"
tap Right
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS after Escape"
[[ ! -s $WORK/stderr.txt ]] || fail "a clean first session wrote to stderr"
expected=$'Data dir: data/worlds/test_world does not exist\nCollected Tree from Vec2i{x = 16, y = 16}'
[[ $(game_stdout "$WORK/stdout.txt") == "$expected" ]] || fail "stdout was: $(game_stdout "$WORK/stdout.txt")"
chunk=$WORK/data/worlds/test_world/chunks/0_0.chunk
[[ $(stat -c %s "$chunk") == 23568 ]] || fail "0_0.chunk has the wrong size"
[[ $(tile_type_byte "$chunk" 16 16) == 2 ]] || fail "tile (16, 16) is not ground after collecting"

# ---- Restart: nothing printed, the tree stays collected ----
before=$(chunk_files)
start_game
for _ in 1 2 3 4 5; do tap d; done
for _ in 1 2 3 4 5 6; do tap s; done
tap Right # towards ground now: nothing to collect
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS on the second run"
[[ -z $(game_stdout "$WORK/stdout.txt") ]] || fail "second run printed: $(game_stdout "$WORK/stdout.txt")"
[[ $(tile_type_byte "$chunk" 16 16) == 2 ]] || fail "the collected tree came back"
[[ $(chunk_files) == "$before" ]] || fail "second start changed the chunk files: $(chunk_files)"

# ---- Walk right across the border into chunk (1, 0) ----
start_game
dir=$WORK/data/worlds/test_world/chunks
for _ in $(seq 21); do tap d; done # x = 10 ... 31: still in chunk (0, 0)
[[ ! -e $dir/2_0.chunk ]] || fail "chunk (2, 0) was loaded before the border"
left_before=$(stat -c %.9Y "$dir/-1_0.chunk")
tap d # x = 32: chunk (1, 0)
# Streamed in and dropped by the step's frame; the files are the writer's to make.
for f in 2_-1 2_0 2_1; do wait_for_file "$dir/$f.chunk" || fail "$f.chunk was not streamed in"; done
for f in -1_-1 -1_0 -1_1; do [[ -e $dir/$f.chunk ]] || fail "$f.chunk is missing"; done
left_written() { [[ $(stat -c %.9Y "$dir/-1_0.chunk") != "$left_before" ]]; }
wait_until "$PRESENT_LIMIT" left_written || fail "-1_0.chunk was not written when dropped"
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS on the third run"

# ---- The world the player left behind is sound ----
if [[ -n $WORLD_TOOL ]]; then
  "$WORLD_TOOL" check "$WORK/data/worlds/test_world" || fail "the world tool found problems in the walked world"
  [[ -n $MAP_OUT ]] && "$WORLD_TOOL" map "$WORK/data/worlds/test_world" -o "$MAP_OUT" --scale 2
fi

echo "game session: all checks passed"
