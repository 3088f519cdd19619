#!/usr/bin/env bash
# The real binary on a slow disk and on one that fills up while it runs: a change made just
# before the window closes is on disk after exit; a change that cannot be written by then gives a
# line naming its chunk and a failing exit status; one written once room returns is kept. The
# full disk is a small tmpfs under data/ (root only; skipped otherwise) and a file-size limit.
# Usage: slow_disk_test.sh TESSAN_BINARY ASSETS_DIR SLOW_DISK_LIBRARY PRESENT_TIMES_LIBRARY
GAME=$1 ASSETS=$2 SLOW_DISK=$3 TESSAN_PRESENT_TIMES=${4:-${TESSAN_PRESENT_TIMES:-}}
source "$(dirname "$0")/lib.sh"

CHUNKS=data/worlds/test_world/chunks

fresh_workdir() {
  cleanup_mounts
  [[ -n ${WORK:-} ]] && rm -rf "$WORK"
  new_workdir
}
cleanup_mounts() {
  local m
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
  MOUNTS=()
}

# ---- Two ways to run out of room --------------------------------------------------------------
# tmpfs: data/ is a 256 KiB tmpfs, filled up by a file beside the world (root only).
# fsize: a file-size limit set on the running game with prlimit, with SIGXFSZ ignored so a write
# past it fails with EFBIG; it works everywhere. The game's presented-frames log then goes through
# a pipe, which no file-size limit cuts off, to the file the test counts.

# A fresh workdir for a way; 1 when it cannot be had here.
new_full_disk() {
  fresh_workdir
  mkdir "$WORK/data"
  case $1 in
  tmpfs)
    mount -t tmpfs -o size=256k tmpfs "$WORK/data" 2>/dev/null || return 1
    MOUNTS+=("$WORK/data")
    ;;
  fsize) command -v prlimit >/dev/null || return 1 ;;
  esac
}

start_full_game() {
  case $1 in
  tmpfs) start_game ;;
  fsize)
    mkfifo "$WORK/presents.pipe"
    present_log_env "$WORK/presents.txt"
    cat "$WORK/presents.pipe" >>"$WORK/presents.txt" &
    PIPE_PID=$!
    (trap '' XFSZ && cd "$WORK" && exec env "${PRESENT_ENV[@]}" TESSAN_PRESENT_LOG="$WORK/presents.pipe" \
      "$GAME" >"$WORK/stdout.txt" 2>"$WORK/stderr.txt") &
    GAME_PID=$!
    wait_for_window
    ;;
  esac
}
trap 'end_process "${PIPE_PID:-}"; cleanup' EXIT

fill_disk() {
  case $1 in
  tmpfs) dd if=/dev/zero of="$WORK/data/filler" bs=4k 2>/dev/null || true ;;
  fsize) prlimit --pid "$GAME_PID" --fsize=4096: || fail "prlimit could not limit the game's files" ;;
  esac
}
free_disk() {
  case $1 in
  tmpfs) rm -f "$WORK/data/filler" ;;
  fsize) prlimit --pid "$GAME_PID" --fsize=unlimited: || fail "prlimit could not lift the limit" ;;
  esac
}
full_errno() { [[ $1 == tmpfs ]] && echo "No space left on device" || echo "File too large"; }

# Type byte of the player's start tile (10, 10) in chunk (0, 0): 1 once a tree is planted there.
start_tile() { tile_type_byte "$WORK/$CHUNKS/0_0.chunk" 10 10; }

stderr_has() { grep -qF -- "$1" "$WORK/stderr.txt"; }
wait_for_stderr() { wait_until "$PRESENT_LIMIT" stderr_has "$1" || fail "no line with '$1' on stderr"; }

start_xvfb

# ---- Every flush takes a second: plant a tree and close the window at once ----
fresh_workdir
# Startup may wait for the disk (it syncs each directory it makes); the window shows before that.
LD_PRELOAD=$SLOW_DISK TESSAN_SLOW_FSYNC_MS=1000 start_game
wait_for_presents 5 || fail "the frame loop did not start"
tap space
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS on a slow disk"
[[ $(start_tile) == 1 ]] || fail "the tree planted just before closing is not in 0_0.chunk"
grep -q '^Waiting for the disk to save [0-9]* chunks\?: .*0_0\.chunk' "$WORK/stderr.txt" ||
  fail "no line saying what the exit waits for"
[[ $(wc -l <"$WORK/stderr.txt") == 1 ]] || fail "more on stderr than the waiting line"

for way in tmpfs fsize; do
  if ! new_full_disk $way; then
    echo "SKIP [full disk, $way]: not possible here (a tmpfs needs root, a limit prlimit)"
    continue
  fi
  err=$(full_errno $way)

  # ---- The disk fills up: a tree that cannot be written by exit ----
  start_full_game $way
  # The player's chunk is saved by the first frame, in the background.
  wait_for_file "$WORK/$CHUNKS/0_0.chunk" || fail "[$way] 0_0.chunk was not saved at startup"
  before=$(sha256sum <"$WORK/$CHUNKS/0_0.chunk")
  fill_disk $way
  tap space
  wait_for_stderr "Could not save chunk $CHUNKS/0_0.chunk (write: $err)"
  quit_game_giving_up "$WORK/stderr.txt"
  [[ $GAME_STATUS != 0 ]] || fail "[$way] exit status 0 although the tree was never written"
  grep -qxF "Could not save 1 chunk before exit; its change is lost: $CHUNKS/0_0.chunk" \
    "$WORK/stderr.txt" || fail "[$way] no line naming the lost chunk"
  [[ $(sha256sum <"$WORK/$CHUNKS/0_0.chunk") == "$before" ]] || fail "[$way] 0_0.chunk changed"
  end_process "${PIPE_PID:-}"

  # ---- The disk fills up, then room returns before exit: the tree is kept ----
  new_full_disk $way || fail "[$way] a full disk could be made once only"
  start_full_game $way
  wait_for_file "$WORK/$CHUNKS/0_0.chunk" || fail "[$way] 0_0.chunk was not saved at startup"
  fill_disk $way
  tap space
  wait_for_stderr "Could not save chunk $CHUNKS/0_0.chunk (write: $err)"
  free_disk $way
  quit_game
  [[ $GAME_STATUS == 0 ]] || fail "[$way] exit status $GAME_STATUS once room returned"
  [[ $(start_tile) == 1 ]] || fail "[$way] the tree is not in 0_0.chunk once room returned"
  grep -qE "^Saved chunk $CHUNKS/0_0\.chunk after (1 failed attempt|[0-9]+ failed attempts)$" "$WORK/stderr.txt" ||
    fail "[$way] no line saying the chunk was saved again"
  # Escape while the save was failing shows at once what the exit waits for.
  [[ $(grep -vc "^Waiting for the disk to save 1 chunk: $CHUNKS/0_0\.chunk (write: $err)" \
    "$WORK/stderr.txt") == 2 ]] || fail "[$way] more on stderr than one failure and one recovery"
  end_process "${PIPE_PID:-}"
  cleanup_mounts
done

echo "slow disk: all checks passed"
