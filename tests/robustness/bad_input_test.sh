#!/usr/bin/env bash
# Bad input to the real binary under Xvfb: a missing or broken atlas, damaged and random chunk
# files, a read-only chunks directory, and `data` that is a file. The game either runs and quits
# with status 0 on Escape, or stops with its message; it never dies of a signal, no sanitizer
# reports anything, and no byte that was on disk before it started is lost (a damaged chunk
# file may only move aside as X_Y.damaged-N, with its exact bytes).
# Usage: bad_input_test.sh TESSAN_BINARY ASSETS_DIR
set -uo pipefail
GAME=$(realpath "$1")
ASSETS=$(realpath "$2")
CHUNK_SIZE=23568

failures=0
fail() {
  echo "FAIL [$CASE]: $*" >&2
  describe_game "$GAME_PID" "$LOGS/stderr.txt"
  failures=$((failures + 1))
}

# ---- Xvfb, workdirs, cleanup ------------------------------------------------------------------

XVFB_PID="" GAME_PID="" WORK="" MOUNTED="" IMMUTABLE=""
LOGS=$(mktemp -d "${TMPDIR:-/tmp}/tessan-bad-input-logs-XXXXXX") # outside the snapshot
cleanup() {
  [[ -n $GAME_PID ]] && kill -9 "$GAME_PID" 2>/dev/null
  [[ -n $MOUNTED ]] && umount "$MOUNTED" 2>/dev/null
  [[ -n $IMMUTABLE ]] && chattr -i "$IMMUTABLE" 2>/dev/null
  [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null
  [[ -n $WORK ]] && rm -rf "$WORK"
  rm -rf "$LOGS"
  return 0
}
trap cleanup EXIT

source "$(dirname "$0")/../e2e/xvfb.sh"

CHUNKS=data/worlds/test_world/chunks

new_workdir() {
  [[ -n $WORK ]] && rm -rf "$WORK"
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessan-bad-input-XXXXXX")
  mkdir -p "$WORK/assets" "$WORK/$CHUNKS"
  cp "$ASSETS/tiles.png" "$WORK/assets/"
}

# "hash path" for every file under the workdir, before the game runs.
snapshot() { (cd "$WORK" && find . -type f -printf '%P\n' | sort | xargs -r -d '\n' sha256sum); }

# Every file from the snapshot is still there with its bytes, or, for a chunk file, was moved
# aside as X_Y.damaged-N with them.
check_nothing_lost() {
  local hash path stem found
  while read -r hash path; do
    [[ -n $path ]] || continue
    [[ -f $WORK/$path && $(sha256sum <"$WORK/$path" | cut -d' ' -f1) == "$hash" ]] && continue
    found=""
    if [[ $path == *.chunk ]]; then
      stem=${path%.chunk}
      for aside in "$WORK/$stem".damaged-*; do
        [[ -f $aside && $(sha256sum <"$aside" | cut -d' ' -f1) == "$hash" ]] && found=$aside
      done
    fi
    [[ -n $found ]] || fail "the bytes of $path are gone"
  done <<<"$BEFORE"
}

# ---- Running the game -------------------------------------------------------------------------

# Runs the game in $WORK. With "escape", waits for its window, sends Escape and waits for it to
# exit; with "stops", waits for it to exit by itself. Sets STATUS.
run_game() {
  local how=$1
  # A leak report changes no exit status here; check_leaks judges it.
  (cd "$WORK" && LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}exitcode=0 \
    exec "$GAME" >"$LOGS/stdout.txt" 2>"$LOGS/stderr.txt") &
  GAME_PID=$!
  if [[ $how == escape ]]; then
    find_window 60 "$GAME_PID"
    if [[ -n $WID ]]; then
      # No window manager: give the window the keyboard ourselves, let it draw a few frames.
      x_call xdotool windowfocus --sync "$WID" 2>/dev/null || x_call xdotool windowfocus "$WID" 2>/dev/null
      sleep 0.5
      if [[ -n ${SHOT:-} ]]; then x_call import -window "$WID" "$SHOT" || fail "no screenshot of window $WID"; fi
      x_call xdotool key Escape || fail "xdotool key Escape failed"
    elif kill -0 "$GAME_PID" 2>/dev/null; then
      fail "no game window appeared within 60 s"
    else
      fail "the game exited before showing its window"
    fi
  fi
  if ! wait_for_exit 30 "$GAME_PID"; then
    fail "the game did not exit within 30 s"
    kill -9 "$GAME_PID"
  fi
  STATUS=0
  wait "$GAME_PID" || STATUS=$?
  GAME_PID=""
  ((STATUS > 128)) && fail "the game died of signal $((STATUS - 128))"
  grep -qE 'ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer' "$LOGS/stderr.txt" && fail "sanitizer report"
  check_leaks
  return 0
}

# Under LeakSanitizer, a leak counts when the game's own code made the allocation: the frame
# after the allocator is in the binary or in this project's sources. The system's D-Bus and Mesa
# libraries leak a few blocks at exit, from a driver already unloaded by then, which no
# suppression can name.
SOURCES=$(cd "$(dirname "$0")/../.." && pwd)
check_leaks() {
  grep -q 'LeakSanitizer: detected memory leaks' "$LOGS/stderr.txt" || return 0
  local ours
  ours=$(awk -v game="$GAME" -v src="$SOURCES/" '
    /^(Direct|Indirect) leak of/ { block = $0; next }
    block != "" && /^ +#1 / {
      if (index($0, game) || index($0, src)) print block
      block = ""
    }' "$LOGS/stderr.txt")
  [[ -z $ours ]] || fail "memory leaked by the game's own code: $ours"
}

expect_status() { [[ $STATUS == "$1" ]] || fail "exit status $STATUS, expected $1"; }
expect_stderr() { grep -qF -- "$1" "$LOGS/stderr.txt" || fail "no line with '$1' on stderr"; }

# Width in pixels of the red status line in a screenshot.
status_width() {
  convert "$1" -crop 1200x24+0+22 +repage -fill black +opaque 'rgb(230,41,55)' -trim \
    -format '%w' info: 2>/dev/null
}

# A chunk file as the game writes it: header, then ground with a tree at local (16, 16).
generated_chunk() {
  perl -e '
    my ($x, $y) = @ARGV;
    my $ground = pack("q<q<C7", 1, 2, 30, 30, 0, 255, 2, 0, 0);
    my $tree = pack("q<q<C7", 0, 1, 17, 87, 30, 255, 1, 1, 1);
    print pack("q<q<", $x, $y);
    for my $lx (0 .. 31) { for my $ly (0 .. 31) {
      print(($lx == 16 && $ly == 16) ? $tree : $ground);
    } }' "$1" "$2"
}

# ---- Cases ------------------------------------------------------------------------------------

start_xvfb

CASE="baseline"
new_workdir
BEFORE=$(snapshot)
SHOT=$LOGS/baseline.png run_game escape
expect_status 0
baseline_width=$(status_width "$LOGS/baseline.png")

CASE="missing atlas"
new_workdir
rm "$WORK/assets/tiles.png"
BEFORE=$(snapshot)
run_game escape
expect_status 0
check_nothing_lost

CASE="atlas that is not an image"
new_workdir
{ printf '\x89PNG\r\n\x1a\n'; head -c 3000 /dev/urandom; } >"$WORK/assets/tiles.png"
BEFORE=$(snapshot)
run_game escape
expect_status 0
check_nothing_lost

CASE="zero-byte chunk file"
new_workdir
: >"$WORK/$CHUNKS/0_0.chunk"
BEFORE=$(snapshot)
run_game escape
expect_status 0
check_nothing_lost
[[ -f $WORK/$CHUNKS/0_0.damaged-1 && ! -s $WORK/$CHUNKS/0_0.damaged-1 ]] ||
  fail "the empty file was not kept as 0_0.damaged-1"
[[ $(stat -c %s "$WORK/$CHUNKS/0_0.chunk") == "$CHUNK_SIZE" ]] || fail "0_0.chunk was not regenerated"
expect_stderr "0_0.chunk is damaged"

CASE="random chunk file"
new_workdir
# Random bytes throughout, every type byte out of range (3 ... 255).
perl -e 'srand(20231); my $b = join "", map { chr(int(rand(256))) } 1 .. $ARGV[0];
  for my $r (0 .. 1023) { substr($b, 16 + 23 * $r + 20, 1) = chr(3 + int(rand(253))); }
  print $b' "$CHUNK_SIZE" >"$WORK/$CHUNKS/0_0.chunk"
BEFORE=$(snapshot)
SHOT=$LOGS/random.png run_game escape
expect_status 0
check_nothing_lost
grep -qxF "$(cd "$WORK" && sha256sum "$CHUNKS/0_0.chunk")" <<<"$BEFORE" ||
  fail "0_0.chunk was changed or moved, although it is whole"
# "FOLIAGE" became "%!(BAD ENUM VALUE=N)": 13 to 15 more characters in the status line.
random_width=$(status_width "$LOGS/random.png")
echo "status line: ${baseline_width} px, with a bad tile type ${random_width} px"
if [[ -z $baseline_width || -z $random_width ]] || ((random_width < baseline_width + 60)); then
  fail "status line not longer for a bad tile type (${random_width:-?} px vs ${baseline_width:-?} px)"
fi

CASE="read-only chunks directory"
new_workdir
# The game loads chunk (0, 0) under the player and writes (12, 12) at startup.
head -c 100 /dev/urandom >"$WORK/$CHUNKS/0_0.chunk" # damaged, and cannot be moved aside
generated_chunk 12 12 >"$WORK/$CHUNKS/12_12.chunk"
BEFORE=$(snapshot)
# Root ignores permissions: make the directory read-only with a bind mount, else immutable.
how=""
if mount --bind "$WORK/$CHUNKS" "$WORK/$CHUNKS" 2>/dev/null; then
  MOUNTED=$WORK/$CHUNKS
  if mount -o remount,bind,ro "$WORK/$CHUNKS" 2>/dev/null; then how="read-only bind mount"; fi
fi
if [[ -z $how ]] && chattr +i "$WORK/$CHUNKS" 2>/dev/null; then
  IMMUTABLE=$WORK/$CHUNKS
  how="chattr +i"
fi
if [[ -z $how ]] && [[ $(id -u) != 0 ]]; then
  chmod a-w "$WORK/$CHUNKS" && how="chmod a-w"
fi
if [[ -n $how ]] && ! (: >"$WORK/$CHUNKS/probe") 2>/dev/null; then
  echo "read-only chunks directory: $how"
  run_game escape
  expect_status 0
  expect_stderr "Could not save chunk"
  expect_stderr "0_0.chunk is damaged"
  expect_stderr "could not be kept aside"
  [[ -n $MOUNTED ]] && umount "$MOUNTED" && MOUNTED=""
  [[ -n $IMMUTABLE ]] && chattr -i "$IMMUTABLE" && IMMUTABLE=""
  chmod u+w "$WORK/$CHUNKS"
  check_nothing_lost
  cmp -s <(grep -F " $CHUNKS/" <<<"$BEFORE") <(snapshot | grep -F " $CHUNKS/") ||
    fail "files changed in a read-only directory"
else
  echo "SKIP [read-only chunks directory]: cannot make a directory read-only here" \
    "(no bind mount, no chattr)"
  [[ -n $MOUNTED ]] && umount "$MOUNTED" && MOUNTED=""
fi

CASE="data is a file"
new_workdir
rm -rf "$WORK/data"
echo "not a directory" >"$WORK/data"
BEFORE=$(snapshot)
run_game stops
((STATUS != 0)) || fail "exit status 0, expected a failure"
expect_stderr "World has invalid data_path"
check_nothing_lost

if ((failures > 0)); then
  echo "bad input: $failures check(s) failed" >&2
  exit 1
fi
echo "bad input: all cases passed"
