#!/usr/bin/env bash
# Every way a session ends keeps the player's changes, on the real binary under Xvfb: signals in
# play and in the exit wait, flushes that fail during the exit flush, a lock entry that cannot be
# locked, a lost display, damaged chunk files met while flushes are held or slow, leftover
# temporaries, and a read-only episode of the chunks directory. Each row runs in a subshell of its own, which
# leaves no game, X server or mount behind however it ends.
# Usage: endings_test.sh TESSAN_BINARY ASSETS_DIR SLOW_DISK_LIBRARY FAIL_SYNC_LIBRARY
#                        PRESENT_TIMES_LIBRARY [MIN_FPS]
# MIN_FPS (55) is the frame rate the walk past a damaged chunk file must keep with flushes held;
# a sanitizer's build passes 0, as its frames are slower anyway.
set -uo pipefail
GAME=$(realpath "$1")
ASSETS=$(realpath "$2")
SLOW_DISK=$(realpath "$3")
FAIL_SYNC=$(realpath "$4")
PRESENTS=$(realpath "$5")
MIN_FPS=${6:-55}
# The longest a frame may take while the walk meets damaged chunk files with every flush 20 ms
# slower: a frame that waited for one of those flushes would take longer.
MAX_GAP_MS=40
CHUNK_SIZE=23568
CHUNKS=data/worlds/test_world/chunks

source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/rows.sh"
private_mounts "$@"
set +e # a row's own checks decide; lib.sh's fail ends the row's subshell

# ---- Shared steps -----------------------------------------------------------------------------

OTHER_PID="" ROW_XVFB="" MOUNTED=""
# Also fails the row on any sanitizer report of either game.
row_cleanup() {
  local status=$? reports=""
  end_process "${GAME_PID:-}"
  end_process "$OTHER_PID"
  end_process "${HOLDER_PID:-}"
  [[ -n $MOUNTED ]] && umount "$MOUNTED" 2>/dev/null
  [[ -n $ROW_XVFB ]] && kill -9 "$ROW_XVFB" 2>/dev/null
  if [[ -n ${WORK:-} ]]; then
    reports=$(cat "$WORK"/*stderr.txt 2>/dev/null |
      grep -E 'WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:' || true)
    rm -rf "$WORK"
  fi
  [[ -z $reports ]] || { echo "FAIL: sanitizer report: $reports" >&2; exit 1; }
  exit "$status"
}

# The game runs with flushes that can be held ($WORK/hold) and frames logged; a row adds to
# LD_PRELOAD and the TESSAN_FAIL_SYNC variables before it starts the game.
begin_row() {
  new_workdir
  mkdir -p "$WORK/$CHUNKS"
  export LD_PRELOAD="$SLOW_DISK $FAIL_SYNC $PRESENTS" TESSAN_FSYNC_HOLD=$WORK/hold
  export TESSAN_PRESENT_LOG=$WORK/presents.txt TESSAN_FAIL_SYNC_LOG=$WORK/flushes.txt
  # The system's D-Bus and Mesa libraries leak a few blocks at exit, and these rows judge exit
  # statuses: LeakSanitizer's check at exit, whose own crash on a loaded machine ends the process
  # with its status instead of the game's, is off here as in the other window tests.
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:detect_leaks=0
  trap row_cleanup EXIT
}

# Bounded waits for what the game did; each fails the row when the game exits first.
wait_for() {
  local what=$1 test=$2 i
  for i in $(seq 600); do
    eval "$test" && return 0
    kill -0 "$GAME_PID" 2>/dev/null || { eval "$test" && return 0; fail "the game exited before $what"; }
    sleep 0.05
  done
  fail "no $what within 30 s"
}
wait_for_line() { wait_for "line '$1'" "grep -qF -- \"$1\" \"\$WORK/stderr.txt\""; }
wait_for_temp() { wait_for "a temporary of chunk $1" "compgen -G \"\$WORK/$CHUNKS/$1.tmp-*\" >/dev/null"; }

# Startup's saves are on disk: the player's chunk and the start tree's, and a directory sync
# after the last file flush.
wait_for_startup_saves() {
  wait_for "startup's saves" '[[ -f $WORK/$CHUNKS/0_0.chunk && -f $WORK/$CHUNKS/12_12.chunk ]] &&
    [[ -z $(find "$WORK/$CHUNKS" -type f -name "*.tmp-*") ]] && [[ $(tail -n1 "$WORK/flushes.txt" 2>/dev/null) == "dir ok" ]]'
}

# The game started, its startup saves on disk, and a tree planted whose save keeps failing: the
# chunks directory is read-only. The row $1 is skipped where bind mounts cannot be made.
start_with_failing_save() {
  start_game
  wait_for_startup_saves
  read_only "$CHUNKS" || { echo "SKIP [$1]: no bind mount here"; exit 0; }
  tap space
  wait_for_line "Could not save chunk $CHUNKS/0_0.chunk"
}

# The line saying the display was lost: the platform layer's, or on raylib Xlib's own, as Xlib
# ends the program there itself (through exit(1), whose handler still finishes the saves).
lost_display_line() {
  if game_on_raylib; then echo 'X connection to .* broken|XIO: +fatal IO error'; else echo 'Lost the connection to the display'; fi
}

# data on a tmpfs of its own, small enough to fill; the row $1 is skipped where none can be made.
small_data_disk() {
  rm -rf "$WORK/data"
  mkdir "$WORK/data"
  mount -t tmpfs -o size=256k tmpfs "$WORK/data" 2>/dev/null || { echo "SKIP [$1]: no tmpfs here"; exit 0; }
  MOUNTED=$WORK/data
  mkdir -p "$WORK/$CHUNKS"
}

# The game started on a small data disk, its startup saves on it, the disk then filled and a tree
# planted whose save fails for want of room.
start_with_full_disk() {
  small_data_disk "$1"
  start_game
  wait_for_startup_saves
  dd if=/dev/zero of="$WORK/data/filler" bs=4k 2>/dev/null
  tap space
  wait_for_line "Could not save chunk $CHUNKS/0_0.chunk"
}

hold_flushes() { : >"$WORK/hold"; }
release_flushes() { rm -f "$WORK/hold"; }

# Waits for the game to exit by itself; sets GAME_STATUS.
wait_for_game_exit() {
  wait_for_exit 60 "$GAME_PID" || fail "the game did not exit within 60 s"
  GAME_STATUS=0
  wait "$GAME_PID" || GAME_STATUS=$?
  GAME_PID=""
}

expect_status() { [[ $GAME_STATUS == "$1" ]] || fail "exit status $GAME_STATUS, expected $1"; }
tile_type() { tile_type_byte "$WORK/$CHUNKS/$1" "$2" "$3"; }
expect_tree() { [[ $(tile_type "$1" "$2" "$3") == 1 ]] || fail "no tree at local ($2, $3) of $1 on disk"; }

# Plants a tree on the player's tile, (10, 10) of chunk (0, 0), with its save held in its flush.
plant_held_tree() {
  wait_for_startup_saves
  hold_flushes
  tap space
  wait_for_temp 0_0
}

# A second game in the same world, run to its end: OTHER_STATUS, $WORK/other-stderr.txt. Fails
# the row when it shows frames instead of stopping.
run_other_game() {
  (cd "$WORK" && TESSAN_PRESENT_LOG=$WORK/other-presents.txt exec "$GAME" \
    >"$WORK/other-stdout.txt" 2>"$WORK/other-stderr.txt") &
  OTHER_PID=$!
  local i
  for i in $(seq 600); do
    kill -0 "$OTHER_PID" 2>/dev/null || break
    [[ -s $WORK/other-presents.txt ]] && fail "a game runs in a world it does not hold"
    sleep 0.05
  done
  kill -0 "$OTHER_PID" 2>/dev/null && fail "the second game neither ran nor stopped within 30 s"
  OTHER_STATUS=0
  wait "$OTHER_PID" || OTHER_STATUS=$?
  OTHER_PID=""
}

# Escape, and once the exit wait has begun, a second game, which must be refused because the
# world is still being saved.
second_game_in_exit_wait() {
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_line "Waiting for the disk to save"
  run_other_game
  [[ $OTHER_STATUS == 1 ]] || fail "the second game exited with $OTHER_STATUS"
  grep -qF "is still being saved by another game" "$WORK/other-stderr.txt" ||
    fail "the second game said: $(cat "$WORK/other-stderr.txt")"
}

# Makes a directory of the workdir read-only through a bind mount, or back.
read_only() {
  mount --bind "$WORK/$1" "$WORK/$1" && MOUNTED=$WORK/$1 && mount -o remount,bind,ro "$WORK/$1"
}
writable_again() { mount -o remount,bind,rw "$MOUNTED"; }

monotonic_ns() { perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e 'printf "%.0f\n", clock_gettime(CLOCK_MONOTONIC) * 1e9'; }

# A damaged file for chunk (-2, 0), over-long (by default) or short, its bytes also in
# $WORK/damaged.chunk; the game started, its startup saves on disk, and every flush held from here
# on.
start_with_damaged_file_and_flushes_held() {
  case ${1:-long} in
  long) { generated_chunk -2 0; head -c 500 /dev/urandom; } >"$WORK/$CHUNKS/-2_0.chunk" ;;
  short) head -c 1000 /dev/urandom >"$WORK/$CHUNKS/-2_0.chunk" ;;
  esac
  cp "$WORK/$CHUNKS/-2_0.chunk" "$WORK/damaged.chunk"
  start_game
  wait_for_startup_saves
  hold_flushes
}

# ---- Rows -------------------------------------------------------------------------------------

# 1. A signal while a save is pending, in play or during the exit wait, ends the session like
# closing the window: the tree is saved, status 0.
row_signal() {
  local signal=$1 when=$2
  begin_row
  start_game
  plant_held_tree
  if [[ $when == exit-wait ]]; then
    x_call xdotool key Escape || fail "xdotool key Escape failed"
    wait_for_line "Waiting for the disk to save"
  fi
  kill "-$signal" "$GAME_PID"
  [[ $when == play ]] && wait_for_line "Waiting for the disk to save"
  release_flushes
  wait_for_game_exit
  expect_status 0
  expect_tree 0_0.chunk 10 10
}

# 2. Flushes that fail during the exit flush are retried within it; a chunk counts as saved only
# after a directory sync that succeeded after its rename.
row_exit_flush() {
  local which=$1 times=$2 status=$3
  begin_row
  export TESSAN_FAIL_SYNC=$which TESSAN_FAIL_SYNC_TIMES=$times TESSAN_FAIL_SYNC_ARM=$WORK/arm
  start_game
  plant_held_tree
  : >"$WORK/arm"
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_exit_wait_shown "$WORK/stderr.txt"
  release_flushes
  # A flush that keeps failing keeps the game waiting in its window until Escape is pressed again.
  ((status == 0)) || x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_game_exit
  expect_status "$status"
  grep -qx "$which EIO" "$WORK/flushes.txt" || fail "no $which flush failed"
  if ((status == 0)); then
    expect_tree 0_0.chunk 10 10
    # The failed one was followed by a successful directory sync, of a file flushed after it.
    sed -n "/^$which EIO\$/,\$p" "$WORK/flushes.txt" | grep -q "^file ok" ||
      fail "the file was not flushed again after the failure"
    [[ $(tail -n1 "$WORK/flushes.txt") == "dir ok" ]] || fail "no directory sync succeeded last"
  else
    grep -qxF "Could not save 1 chunk before exit; its change is lost: $CHUNKS/0_0.chunk" \
      "$WORK/stderr.txt" || fail "no line naming the lost chunk"
  fi
}

# 3. A lock entry that is not a regular file is kept aside and a fresh lock made: a second game is
# refused. A lock that cannot be taken stops the game, before it writes anything.
row_lock() {
  local entry=$1
  begin_row
  mkdir -p "$WORK/outside" && echo "not the game's" >"$WORK/outside/file"
  case $entry in
  directory) mkdir "$WORK/data/worlds/test_world/lock" ;;
  fifo) mkfifo "$WORK/data/worlds/test_world/lock" ;;
  symlink) ln -s "$WORK/outside/file" "$WORK/data/worlds/test_world/lock" ;;
  hardlink) ln "$WORK/outside/file" "$WORK/data/worlds/test_world/lock" ;;
  chunk-hardlink) # the player's chunk under a second name: the game must never truncate it
    generated_chunk 0 0 >"$WORK/$CHUNKS/0_0.chunk"
    cp "$WORK/$CHUNKS/0_0.chunk" "$WORK/outside/chunk"
    ln "$WORK/$CHUNKS/0_0.chunk" "$WORK/data/worlds/test_world/lock" ;;
  notes) echo "the player's notes" >"$WORK/data/worlds/test_world/lock" ;;
  esac
  if [[ ${2:-} == read-only ]]; then
    read_only data/worlds/test_world || { echo "SKIP [lock, read-only]: no bind mount here"; exit 0; }
    run_other_game # the only game here
    [[ $OTHER_STATUS == 1 ]] || fail "exit status $OTHER_STATUS"
    grep -qF "Could not lock world data/worlds/test_world" "$WORK/other-stderr.txt" ||
      fail "no line about the lock"
    [[ $(sed '/^==*$/,$d' "$WORK/other-stderr.txt" | grep -c .) == 1 ]] || # a sanitizer's own lines
      fail "more than one line: $(cat "$WORK/other-stderr.txt")"
    return
  fi
  start_game
  wait_for_startup_saves
  [[ -f $WORK/data/worlds/test_world/lock && ! -L $WORK/data/worlds/test_world/lock ]] ||
    fail "no fresh lock file"
  local aside=$WORK/data/worlds/test_world/lock.damaged-1
  case $entry in
  directory) [[ -d $aside ]] ;;
  fifo) [[ -p $aside ]] ;;
  symlink) [[ $(readlink "$aside") == "$WORK/outside/file" ]] ;;
  hardlink) [[ $aside -ef $WORK/outside/file ]] ;;
  chunk-hardlink) [[ $aside -ef $WORK/$CHUNKS/0_0.chunk ]] || cmp -s "$aside" "$WORK/outside/chunk" ;;
  notes) [[ $(cat "$aside") == "the player's notes" ]] ;;
  esac || fail "the $entry was not kept as lock.damaged-1"
  [[ $(cat "$WORK/outside/file") == "not the game's" ]] || fail "the link's target changed"
  [[ -s $WORK/data/worlds/test_world/lock ]] && fail "the fresh lock has bytes in it"
  if [[ $entry == chunk-hardlink ]]; then
    cmp -s "$WORK/$CHUNKS/0_0.chunk" "$WORK/outside/chunk" || fail "0_0.chunk changed"
    [[ -z $(find "$WORK/$CHUNKS" -name '0_0.damaged-*') ]] || fail "0_0.chunk was taken for damaged"
  fi
  run_other_game
  [[ $OTHER_STATUS == 1 ]] || fail "the second game exited with $OTHER_STATUS"
  grep -qF "is open in another game" "$WORK/other-stderr.txt" || fail "the second game did not say why"
  focus_window "$WID" # the second game took the focus, if only for a moment
  quit_game
  [[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS"
}

# 3. A second game started during the first one's exit wait says the world is still being saved.
row_second_game_in_exit_wait() {
  begin_row
  start_game
  plant_held_tree
  second_game_in_exit_wait
  release_flushes
  wait_for_game_exit
  expect_status 0
  expect_tree 0_0.chunk 10 10
}

# 4. A lost display while a save is pending: the save is finished, one line says what happened,
# status 1.
row_lost_display() {
  begin_row
  start_xvfb # a server of the row's own, to lose
  ROW_XVFB=$XVFB_PID
  start_game
  plant_held_tree
  kill -9 "$ROW_XVFB"
  wait "$ROW_XVFB" 2>/dev/null
  ROW_XVFB=""
  wait_for_line "Waiting for the disk to save"
  release_flushes
  wait_for_game_exit
  expect_status 1
  grep -qE "$(lost_display_line)" "$WORK/stderr.txt" || fail "no line saying the display was lost"
  expect_tree 0_0.chunk 10 10
}

# 5. With flushes held, meeting a damaged chunk file, over-long or short, keeps frames coming, and
# every step pressed is taken: the file is kept aside by the writer once the flushes are let go.
# Chunk (-2, 0) loads when the player enters chunk (-1, 0), eleven steps west.
row_damaged_file_with_flushes_held() {
  local kind=$1 line
  [[ $kind == long ]] && line="longer than" || line="is damaged"
  begin_row
  start_with_damaged_file_and_flushes_held "$kind"
  local t0 t1 i frames fps
  t0=$(monotonic_ns)
  for i in $(seq 14); do tap a; done
  tap space # a tree at (-4, 10): local (28, 10) of chunk (-1, 0)
  t1=$(monotonic_ns)
  # The walk met the damaged file while the writer was held (or the frame thread with it).
  compgen -G "$WORK/$CHUNKS/*.tmp-*" >/dev/null || fail "no flush was held during the walk"
  ! grep -qF "$line" "$WORK/stderr.txt" || fail "the $kind file was kept aside before the flushes were let go"
  read -r frames fps gap < <(awk -v a="$t0" -v b="$t1" '
    $1 >= a && $1 <= b { n++; if ($1 - last > gap) gap = $1 - last; last = $1 }
    BEGIN { last = a } END { if (b - last > gap) gap = b - last
      printf "%d %.1f %d\n", n, n / ((b - a) / 1e9), gap / 1e6 }' "$WORK/presents.txt")
  echo "$kind chunk file with flushes held: $frames frames in $(((t1 - t0) / 1000000)) ms," \
    "$fps per second, longest gap $gap ms"
  # A frame that waits for the disk waits as long as the flushes are held: the whole walk.
  ((gap < 1000)) || fail "no frame for $gap ms"
  awk -v f="$fps" -v min="$MIN_FPS" 'BEGIN { exit !(f >= min) }' ||
    fail "$fps frames per second, fewer than $MIN_FPS"
  release_flushes
  wait_for_line "$line"
  quit_game
  [[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS"
  expect_tree -1_0.chunk 28 10
  cmp -s "$WORK/$CHUNKS/-2_0.damaged-1" "$WORK/damaged.chunk" || fail "-2_0.damaged-1 is not the $kind file"
  if [[ $kind == long ]]; then
    cmp -s "$WORK/$CHUNKS/-2_0.chunk" <(head -c "$CHUNK_SIZE" "$WORK/damaged.chunk") || fail "-2_0.chunk changed"
  else
    cmp -s "$WORK/$CHUNKS/-2_0.chunk" <(generated_chunk -2 0) || fail "-2_0.chunk is not a fresh chunk"
  fi
}

# 5. With every flush 20 ms slower, a walk that meets short chunk files keeps its frames within
# MAX_GAP_MS: each file is kept aside by the writer, never on the frame thread. With 1 file it is
# chunk (-2, 0); with 3, chunks (-2, -1), (-2, 0) and (-2, 1), which all load on the same step,
# eleven steps west. Each file ends up whole as X_Y.damaged-1, and a fresh chunk under its name.
row_short_files_on_a_slow_disk() {
  local count=$1 ys=(0) y i t0 t1 frames gap
  ((count == 3)) && ys=(-1 0 1)
  begin_row
  export TESSAN_SLOW_FSYNC_MS=20
  for y in "${ys[@]}"; do
    head -c $((1000 + y)) /dev/urandom >"$WORK/$CHUNKS/-2_$y.chunk"
    cp "$WORK/$CHUNKS/-2_$y.chunk" "$WORK/short_$y"
  done
  start_game
  wait_for_startup_saves
  t0=$(monotonic_ns)
  for i in $(seq 14); do tap a; done
  t1=$(monotonic_ns)
  read -r frames gap < <(awk -v a="$t0" -v b="$t1" '
    $1 >= a && $1 <= b { n++; if (last && $1 - last > gap) gap = $1 - last; last = $1 }
    END { printf "%d %.1f\n", n, gap / 1e6 }' "$WORK/presents.txt")
  echo "short chunk files met with flushes 20 ms slower: $count; $frames frames, longest gap $gap ms"
  ((MIN_FPS == 0)) || awk -v g="$gap" -v max="$MAX_GAP_MS" 'BEGIN { exit !(g <= max) }' ||
    fail "a frame took $gap ms, more than $MAX_GAP_MS"
  for y in "${ys[@]}"; do wait_for_line "$CHUNKS/-2_$y.chunk is damaged"; done
  quit_game
  expect_status 0
  for y in "${ys[@]}"; do
    cmp -s "$WORK/$CHUNKS/-2_$y.damaged-1" "$WORK/short_$y" || fail "-2_$y.damaged-1 is not the short file"
    cmp -s "$WORK/$CHUNKS/-2_$y.chunk" <(generated_chunk -2 "$y") || fail "-2_$y.chunk is not a fresh chunk"
  done
}

# 6. Temporaries left by a crash are removed when the world is opened; other entries under such a
# name were never the game's and stay.
row_leftover_temporaries() {
  begin_row
  echo partial >"$WORK/$CHUNKS/0_0.tmp-0123abcd"
  echo partial >"$WORK/$CHUNKS/-3_4.tmp-deadbeef"
  echo partial >"$WORK/$CHUNKS/5_5.tmp"
  mkfifo "$WORK/$CHUNKS/1_1.tmp-00000000"
  start_game
  wait_for "startup's saves" '[[ -f $WORK/$CHUNKS/0_0.chunk && -f $WORK/$CHUNKS/12_12.chunk ]]'
  quit_game
  [[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS"
  local left
  left=$(cd "$WORK/$CHUNKS" && ls -1 | grep '\.tmp' | tr '\n' ' ')
  [[ $left == "1_1.tmp-00000000 " ]] || fail "temporaries left: $left"
}

# 7. A read-only episode of the chunks directory during a walk prints one line when the saves
# start failing and one when they succeed again.
row_read_only_episode() {
  begin_row
  start_game
  wait_for_startup_saves
  read_only "$CHUNKS" || { echo "SKIP [read-only episode]: no bind mount here"; exit 0; }
  local i
  for i in $(seq 12); do tap a; done
  wait_for_line "Could not save"
  writable_again
  wait_for_line "Saved "
  quit_game
  [[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS"
  [[ $(grep -c "^Could not save" "$WORK/stderr.txt") == 1 ]] ||
    fail "more than one line for the episode: $(cat "$WORK/stderr.txt")"
  [[ $(grep -c "^Saved " "$WORK/stderr.txt") == 1 ]] || fail "not one line when the saves succeeded again"
}

# 7. At exit, chunks never changed since they were generated are not counted as lost.
row_lost_only_changed() {
  begin_row
  read_only "$CHUNKS" || { echo "SKIP [lost only changed]: no bind mount here"; exit 0; }
  start_game
  tap space
  quit_game_giving_up "$WORK/stderr.txt"
  [[ $GAME_STATUS == 1 ]] || fail "exit status $GAME_STATUS"
  grep -qxF "Could not save 1 chunk before exit; its change is lost: $CHUNKS/0_0.chunk" \
    "$WORK/stderr.txt" || fail "the lost-chunks line: $(grep 'before exit' "$WORK/stderr.txt")"
}

# 8. A chunk renamed into place while its directory sync failed counts as saved only once a later
# sync succeeds: here every sync fails, and later attempts fail before their rename (the chunks
# directory turns read-only). The player quits from the exit wait: the tree is named as lost.
row_renamed_never_synced() {
  begin_row
  export TESSAN_FAIL_SYNC=dir TESSAN_FAIL_SYNC_ARM=$WORK/arm
  start_game
  plant_held_tree
  : >"$WORK/arm"
  release_flushes
  wait_for_line "Could not save chunk $CHUNKS/0_0.chunk (sync directory: Input/output error)"
  read_only "$CHUNKS" || { echo "SKIP [renamed, never synced]: no bind mount here"; exit 0; }
  quit_game_giving_up "$WORK/stderr.txt"
  expect_status 1
  grep -qxF "Could not save 1 chunk before exit; its change is lost: $CHUNKS/0_0.chunk" \
    "$WORK/stderr.txt" || fail "no line naming the chunk never synced: $(grep 'before exit' "$WORK/stderr.txt")"
}

# 9. An over-long chunk file whose copy aside fails in the exit flush: the tree planted in it
# after the copy was asked for is named among the lost chunks, and as nothing else is on its way
# to the disk the game ends without a second Escape. Chunk (-2, 0) loads 11 steps west; the tree
# goes in it at (-34, 10), 44 steps west.
row_copy_aside_fails_at_exit() {
  begin_row
  start_with_damaged_file_and_flushes_held
  local i
  for i in $(seq 44); do tap a; done
  tap space
  read_only "$CHUNKS" || { echo "SKIP [copy aside fails at exit]: no bind mount here"; exit 0; }
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  release_flushes
  wait_for_line "could not be copied aside"
  wait_for_game_exit
  expect_status 1
  grep "before exit" "$WORK/stderr.txt" | grep -qF "$CHUNKS/-2_0.chunk" ||
    fail "the tree in the over-long file is not named as lost: $(grep 'before exit' "$WORK/stderr.txt")"
  # Once: the exit handler a lost display would use is disarmed when the session ends itself.
  [[ $(grep -c "before exit" "$WORK/stderr.txt") == 1 ]] || fail "the lost line came more than once"
  cmp -s "$WORK/$CHUNKS/-2_0.chunk" "$WORK/damaged.chunk" || fail "-2_0.chunk changed"
}

# 10. On a full disk, a second game started during the exit wait still says the world is being
# saved: marking it needs no free space.
row_full_disk_second_game() {
  begin_row
  start_with_full_disk "full disk, second game"
  second_game_in_exit_wait
  # Room again: the first game saves the tree from its exit wait and exits by itself.
  rm -f "$WORK/data/filler"
  wait_for_game_exit
  expect_status 0
  expect_tree 0_0.chunk 10 10
}

# 11. A program that keeps the world directory's flock: a game that meets an odd lock entry gives
# up after a few seconds with one line, writes nothing, and a SIGTERM meanwhile changes nothing.
row_world_dir_held() {
  begin_row
  mkdir "$WORK/data/worlds/test_world/lock"
  # The sleep holds the flock itself, so ending it lets go.
  (exec 9<"$WORK/data/worlds/test_world" && flock 9 && exec sleep 600) &
  HOLDER_PID=$!
  local i
  for i in $(seq 600); do
    flocked "$WORK/data/worlds/test_world" && break
    sleep 0.05
  done
  flocked "$WORK/data/worlds/test_world" || fail "no program holds the directory's flock"
  local t0=$SECONDS
  run_other_game
  end_process "$HOLDER_PID"
  HOLDER_PID=""
  [[ $OTHER_STATUS == 1 ]] || fail "exit status $OTHER_STATUS"
  ((SECONDS - t0 < 20)) || fail "the game waited $((SECONDS - t0)) s for the directory"
  grep -qF "Could not lock world data/worlds/test_world: another program kept it locked" \
    "$WORK/other-stderr.txt" || fail "no line about the lock: $(cat "$WORK/other-stderr.txt")"
  [[ $(sed '/^==*$/,$d' "$WORK/other-stderr.txt" | grep -c .) == 1 ]] || fail "more than one line"
  [[ -d $WORK/data/worlds/test_world/lock ]] || fail "the lock entry was moved without the directory's flock"
  [[ -z $(ls -A "$WORK/$CHUNKS") ]] || fail "the refused game wrote into the world"
}

# 12. The exit wait happens in the window: with the chunks directory read-only at exit, the
# window stays open and says what it waits for; once the directory is writable again the tree is
# saved and the game exits by itself with status 0.
row_exit_wait_in_window() {
  begin_row
  start_with_failing_save "exit wait in the window"
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_line "Waiting for the disk to save 1 chunk"
  wait_for_more_presents 3 || fail "no frames drawn during the exit wait"
  grab_window "$WID" "$WORK/wait.png" || fail "no screenshot of the exit wait"
  # Two red lines under the status line: what it waits for, and what the player can do.
  local red
  red=$(convert "$WORK/wait.png" -crop 1200x50+0+48 +repage -fill black +opaque 'rgb(230,41,55)' \
    -fill white -opaque 'rgb(230,41,55)' -format '%[fx:int(mean*w*h)]' info: 2>/dev/null)
  ((${red:-0} > 500)) || fail "the exit wait's lines are not drawn (${red:-0} red pixels)"
  [[ -n ${KEEP_SHOT:-} ]] && cp "$WORK/wait.png" "$KEEP_SHOT"
  writable_again
  wait_for_game_exit
  expect_status 0
  expect_tree 0_0.chunk 10 10
}

# 13. A signal during startup ends the session like closing the window: startup's saves are made
# and the exit status is 0. The signal comes while startup's first directory sync is held (the
# shader cache, which would flush in the window's setup, is off here).
row_signal_in_startup() {
  begin_row
  rm -rf "$WORK/data" # made by the game, during startup
  hold_flushes
  (cd "$WORK" && MESA_SHADER_CACHE_DISABLE=true exec "$GAME" >"$WORK/stdout.txt" 2>"$WORK/stderr.txt") &
  GAME_PID=$!
  wait_for "the data directory" '[[ -d $WORK/data ]]'
  kill -TERM "$GAME_PID"
  release_flushes
  wait_for_game_exit
  expect_status 0
  [[ ! -s $WORK/presents.txt ]] || fail "the game drew frames after the signal"
  expect_chunk_saved 12_12.chunk
}
# 14. One Escape on a full disk: the game waits in its window and says why, saves the tree once
# room returns and exits by itself with status 0. On raylib, WindowShouldClose answers true until
# the next frame takes in its input, so the wait must not take the one Escape for a second one.
row_full_disk_one_escape() {
  begin_row
  start_with_full_disk "full disk, one Escape"
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_line "Waiting for the disk to save 1 chunk"
  wait_for_more_presents 3 || fail "no frames drawn during the exit wait"
  rm -f "$WORK/data/filler"
  wait_for_game_exit
  expect_status 0
  expect_tree 0_0.chunk 10 10
}

# Whether any process holds an flock on the entry $1 (flock(1) takes it for the sleep, so /proc/locks
# names a process already gone).
flocked() {
  local ino
  ino=$(stat -c %i "$1") || return 1
  awk -v ino="$ino" '$2 == "FLOCK" { n = split($6, f, ":"); if (f[n] == ino) found = 1 } END { exit !found }' /proc/locks
}
expect_chunk_saved() { [[ $(stat -c %s "$WORK/$CHUNKS/$1" 2>/dev/null) == "$CHUNK_SIZE" ]] || fail "$1 is not saved"; }

# 14. A flush that never returns (a hung network share) cannot hold the game: from a second Escape,
# SIGTERM or a lost display it ends within the bound, names the change not on disk, and exits 1;
# a restart then plays.
row_stalled_flush() {
  local how=$1 shared_display=$DISPLAY t0 t1
  begin_row
  if [[ $how == lost-display ]]; then
    start_xvfb # a server of the row's own, to lose
    ROW_XVFB=$XVFB_PID
  fi
  start_game
  plant_held_tree # and never let go
  case $how in
  second-escape)
    x_call xdotool key Escape || fail "xdotool key Escape failed"
    wait_for_exit_wait_shown "$WORK/stderr.txt"
    t0=$(monotonic_ns)
    x_call xdotool key Escape || fail "xdotool key Escape failed" ;;
  TERM)
    t0=$(monotonic_ns)
    kill -TERM "$GAME_PID" ;;
  lost-display)
    t0=$(monotonic_ns)
    kill -9 "$ROW_XVFB"
    wait "$ROW_XVFB" 2>/dev/null
    ROW_XVFB=""
    export DISPLAY=$shared_display ;;
  esac
  wait_for_game_exit
  t1=$(monotonic_ns)
  expect_status 1
  expect_ended_within 3 "$t0" "$t1"
  grep -qxF "Could not save 1 chunk before exit; its change is lost: $CHUNKS/0_0.chunk" \
    "$WORK/stderr.txt" || fail "no line naming the change not on disk"
  release_flushes
  start_game restart
  quit_game
  expect_status 0
}

# Whether the game ended within $1 seconds of the monotonic time $2 (it ended at $3); a
# sanitizer's build (MIN_FPS 0), whose exit alone takes a second, gets 3 s more.
expect_ended_within() {
  local ms=$((($3 - $2) / 1000000)) limit=$(($1 + (MIN_FPS > 0 ? 0 : 3)))
  ((ms <= limit * 1000)) || fail "the game took $ms ms to end, more than $limit s"
  echo "    ended in $ms ms"
}

# 14b. A signal during the window's wait for a save that keeps failing ends it, within the bound.
row_signal_in_failing_wait() {
  local t0 t1
  begin_row
  start_with_failing_save "signal in a failing wait"
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_exit_wait_shown "$WORK/stderr.txt"
  t0=$(monotonic_ns)
  kill -TERM "$GAME_PID"
  wait_for_game_exit
  t1=$(monotonic_ns)
  expect_status 1
  expect_ended_within 3 "$t0" "$t1"
  grep -qxF "Could not save 1 chunk before exit; its change is lost: $CHUNKS/0_0.chunk" \
    "$WORK/stderr.txt" || fail "no line naming the lost change"
}

# 15. A flush that takes 4 s holds the game no longer than the bound after a second Escape. The
# world's directories are there already, so only the saves are slow.
row_slow_flush_second_escape() {
  local t0 t1
  begin_row
  export TESSAN_SLOW_FSYNC_MS=4000
  start_game
  tap space
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_exit_wait_shown "$WORK/stderr.txt"
  t0=$(monotonic_ns)
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_game_exit
  t1=$(monotonic_ns)
  expect_status 1
  expect_ended_within 2 "$t0" "$t1"
  grep -qF "before exit; its change is lost: $CHUNKS/0_0.chunk" "$WORK/stderr.txt" ||
    fail "no line naming the change not on disk"
}

# 16. What the exit wait says fits why the saves wait: free space on a full disk, nothing to free
# on a read-only one or a slow one. Two quick Escapes never lose a change before the window has
# said so: the second one counts only once the lines are shown, which a failing save shows at once.
row_exit_advice() {
  local why=$1 advice
  begin_row
  case $why in
  full)
    small_data_disk "advice, full"
    advice="(write: No space left on device); Free some disk space, or press Escape again to quit and lose its change" ;;
  read-only)
    advice="(open: Read-only file system); The disk is read-only: press Escape again to quit and lose its change" ;;
  slow)
    advice=": $CHUNKS/0_0.chunk; Press Escape again to quit and lose its change" ;;
  esac
  start_game
  wait_for_startup_saves
  case $why in
  full) dd if=/dev/zero of="$WORK/data/filler" bs=4k 2>/dev/null ;;
  read-only) read_only "$CHUNKS" || { echo "SKIP [advice, read-only]: no bind mount here"; exit 0; } ;;
  slow) hold_flushes ;;
  esac
  tap space
  [[ $why == slow ]] && wait_for_temp 0_0
  [[ $why == slow ]] || wait_for_line "Could not save chunk $CHUNKS/0_0.chunk"
  local from
  from=$(presents)
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_presents $((from + 1)) || fail "no frame after Escape"
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_line "Waiting for the disk to save 1 chunk"
  grep -F "Waiting for the disk to save 1 chunk" "$WORK/stderr.txt" | grep -qF -- "$advice" ||
    fail "the exit wait's advice: $(grep -F 'Waiting for the disk' "$WORK/stderr.txt")"
  # The second Escape came before the lines were presented (the game waits on), or after.
  local shown=$(($(presents) + 3))
  ended_or_shown() { ! kill -0 "$GAME_PID" 2>/dev/null || (($(presents) >= shown)); }
  wait_until "$PRESENT_LIMIT" ended_or_shown || fail "the game presented no frames of its exit wait"
  if kill -0 "$GAME_PID" 2>/dev/null; then
    x_call xdotool key Escape || fail "xdotool key Escape failed"
  fi
  wait_for_game_exit
  expect_status 1
  sed -n '/^Waiting for the disk to save/,$p' "$WORK/stderr.txt" | grep -qF "before exit; its change is lost" ||
    fail "no lost line after the exit wait said why: $(cat "$WORK/stderr.txt")"
}

# 17. Only chunks never changed since they were generated are not on disk at Escape: they are
# generated again the same, so the game ends at once, without a wait in or out of its window.
# Eleven steps west enter chunk (-1, 0): three chunks are made and three dropped, all unchanged.
row_only_unchanged_unsaved() {
  local i
  begin_row
  start_game
  wait_for_startup_saves
  hold_flushes
  for i in $(seq 11); do tap a; done
  wait_for_temp '*'
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  wait_for_game_exit
  expect_status 0
  ! grep -qF "Waiting for the disk" "$WORK/stderr.txt" || fail "the game waited: $(cat "$WORK/stderr.txt")"
}

# ---- The table --------------------------------------------------------------------------------

ROWS=(
  "row_signal HUP play"
  "row_signal QUIT play"
  "row_signal TERM exit-wait"
  "row_signal INT exit-wait"
  "row_signal HUP exit-wait"
  "row_exit_flush dir 1 0"
  "row_exit_flush file 1 0"
  "row_exit_flush dir 0 1"
  "row_lock directory"
  "row_lock fifo"
  "row_lock symlink"
  "row_lock hardlink"
  "row_lock chunk-hardlink"
  "row_lock notes"
  "row_lock directory read-only"
  "row_second_game_in_exit_wait"
  "row_lost_display"
  "row_damaged_file_with_flushes_held long"
  "row_damaged_file_with_flushes_held short"
  "row_short_files_on_a_slow_disk 1"
  "row_short_files_on_a_slow_disk 3"
  "row_leftover_temporaries"
  "row_read_only_episode"
  "row_lost_only_changed"
  "row_renamed_never_synced"
  "row_copy_aside_fails_at_exit"
  "row_full_disk_second_game"
  "row_world_dir_held"
  "row_exit_wait_in_window"
  "row_signal_in_startup"
  "row_stalled_flush second-escape"
  "row_stalled_flush TERM"
  "row_stalled_flush lost-display"
  "row_signal_in_failing_wait"
  "row_slow_flush_second_escape"
  "row_exit_advice full"
  "row_exit_advice read-only"
  "row_exit_advice slow"
  "row_only_unchanged_unsaved"
  "row_full_disk_one_escape"
)

# On a genuine raylib, the rows whose ending goes through the window, its keys or its display; the
# others end through the same world library as on SDL, with a plain Escape, which these cover.
RAYLIB_ROWS='^row_signal (HUP play|TERM exit-wait)$|^row_exit_flush dir|^row_second_game_in_exit_wait$'
RAYLIB_ROWS+='|^row_lost_display$|^row_lost_only_changed$|^row_full_disk|^row_exit_wait_in_window$'
RAYLIB_ROWS+='|^row_signal_in_startup$|^row_stalled_flush second-escape$|^row_exit_advice full$'
rows=()
for row in "${ROWS[@]}"; do
  game_on_raylib && [[ ! $row =~ $RAYLIB_ROWS ]] && continue
  rows+=("$row")
done

start_xvfb
trap 'kill -9 "$XVFB_PID" 2>/dev/null' EXIT
run_rows "${rows[@]}" || exit 1
echo "endings: all rows passed"
