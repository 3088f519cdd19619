#!/usr/bin/env bash
# The real binary on a slow disk and on one that fills up while it runs: a change made just
# before the window closes is on disk after exit; a change that cannot be written by then gives a
# line naming its chunk and a failing exit status; one written once room returns is kept. The
# full disk is a small tmpfs under data/ (root only; skipped otherwise).
# Usage: slow_disk_test.sh TESSAN_BINARY ASSETS_DIR SLOW_DISK_LIBRARY PRESENT_TIMES_LIBRARY
GAME=$1 ASSETS=$2 SLOW_DISK=$3 PRESENT_TIMES=$4
source "$(dirname "$0")/lib.sh"

CHUNKS=data/worlds/test_world/chunks
# The sanitizers' runtimes want to come first in the library list; the slow disk comes first.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

MOUNTED=""
unmount_data() { [[ -n $MOUNTED ]] && umount "$MOUNTED" 2>/dev/null; MOUNTED=""; return 0; }
trap 'unmount_data; cleanup' EXIT

fresh_workdir() {
  unmount_data
  [[ -n ${WORK:-} ]] && rm -rf "$WORK"
  new_workdir
}

# A fresh workdir whose data/ is a 256 KiB tmpfs; returns 1 when it cannot be mounted.
new_small_disk() {
  fresh_workdir
  mkdir "$WORK/data"
  mount -t tmpfs -o size=256k tmpfs "$WORK/data" 2>/dev/null || return 1
  MOUNTED=$WORK/data
}
fill_disk() { dd if=/dev/zero of="$WORK/data/filler" bs=4k 2>/dev/null || true; }
free_disk() { rm -f "$WORK/data/filler"; }

# Type byte of the player's start tile (10, 10) in chunk (0, 0): 1 once a tree is planted there.
start_tile() { tile_type_byte "$WORK/$CHUNKS/0_0.chunk" 10 10; }

wait_for_stderr() {
  local i
  for i in $(seq 200); do
    grep -qF -- "$1" "$WORK/stderr.txt" && return 0
    sleep 0.05
  done
  fail "no line with '$1' on stderr"
}

start_xvfb

# ---- Every flush takes a second: plant a tree and close the window at once ----
fresh_workdir
LD_PRELOAD=$SLOW_DISK:$PRESENT_TIMES TESSAN_SLOW_FSYNC_MS=1000 \
  TESSAN_PRESENT_LOG=$WORK/presents.txt start_game
# Startup may wait for the disk (it syncs each directory it makes); the window shows before that.
wait_for_presents 5 || fail "the frame loop did not start"
tap space
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS on a slow disk"
[[ $(start_tile) == 1 ]] || fail "the tree planted just before closing is not in 0_0.chunk"
grep -q '^Waiting for the disk to save [0-9]* chunks: .*0_0\.chunk' "$WORK/stderr.txt" ||
  fail "no line saying what the exit waits for"
[[ $(wc -l <"$WORK/stderr.txt") == 1 ]] || fail "more on stderr than the waiting line"

if ! new_small_disk; then
  echo "SKIP [full disk]: cannot mount a tmpfs here (needs root)"
  echo "slow disk: all checks passed"
  exit 0
fi

# ---- The disk fills up: a tree that cannot be written by exit ----
start_game
before=$(sha256sum <"$WORK/$CHUNKS/0_0.chunk")
fill_disk
tap space
wait_for_stderr "Could not save chunk $CHUNKS/0_0.chunk (write: No space left on device)"
quit_game
[[ $GAME_STATUS != 0 ]] || fail "exit status 0 although the tree was never written"
grep -qxF "Could not save 1 chunks before exit; their changes are lost: $CHUNKS/0_0.chunk" \
  "$WORK/stderr.txt" || fail "no line naming the lost chunk"
[[ $(sha256sum <"$WORK/$CHUNKS/0_0.chunk") == "$before" ]] || fail "0_0.chunk changed"

# ---- The disk fills up, then room returns before exit: the tree is kept ----
new_small_disk || fail "the tmpfs could be mounted once only"
start_game
fill_disk
tap space
wait_for_stderr "Could not save chunk $CHUNKS/0_0.chunk (write: No space left on device)"
free_disk
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS once room returned"
[[ $(start_tile) == 1 ]] || fail "the tree is not in 0_0.chunk once room returned"
grep -q "^Saved chunk $CHUNKS/0_0\.chunk after [0-9]* failed attempts$" "$WORK/stderr.txt" ||
  fail "no line saying the chunk was saved again"
[[ $(wc -l <"$WORK/stderr.txt") == 2 ]] || fail "more on stderr than one failure and one recovery"
unmount_data

echo "slow disk: all checks passed"
