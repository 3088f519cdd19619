#!/usr/bin/env bash
# Bad input to the real binary under Xvfb: a missing or broken atlas, damaged and random chunk
# files, a read-only chunks directory, and `data` that is a file. The game either runs and quits
# with status 0 on Escape, or stops with its message; it never dies of a signal, no sanitizer
# reports anything, and no byte that was on disk before it started is lost (a damaged chunk
# file may only move aside as X_Y.damaged-N, with its exact bytes).
# Odd worlds too: special files (links, FIFOs, directories) and leftover temporaries under chunk
# names, files the system briefly cannot open, copies kept aside by the hundred, an over-long
# chunk file, a hostile atlas, a closed standard output, tessan-world pointed at the chunks, and
# two games in one world. Nothing outside the world may change in any of them.
# Usage: bad_input_test.sh TESSAN_BINARY ASSETS_DIR TESSAN_WORLD_BINARY FAIL_OPEN_LIBRARY
set -uo pipefail
GAME=$(realpath "$1")
ASSETS=$(realpath "$2")
TOOL=$(realpath "$3")
FAIL_OPEN=$(realpath "$4")
CHUNK_SIZE=23568

failures=0
fail() {
  echo "FAIL [$CASE]: $*" >&2
  describe_game "$GAME_PID" "$LOGS/stderr.txt"
  failures=$((failures + 1))
}

# ---- Xvfb, workdirs, cleanup ------------------------------------------------------------------

XVFB_PID="" GAME_PID="" BG_PID="" WORK="" MOUNTED="" IMMUTABLE=""
LOGS=$(mktemp -d "${TMPDIR:-/tmp}/tessan-bad-input-logs-XXXXXX") # outside the snapshot
# Every exit path leaves no game, X server or mount behind.
cleanup() {
  end_process "$GAME_PID"
  end_process "$BG_PID"
  [[ -n $MOUNTED ]] && { umount "$MOUNTED" 2>/dev/null || umount -l "$MOUNTED" 2>/dev/null; }
  [[ -n $IMMUTABLE ]] && chattr -i "$IMMUTABLE" 2>/dev/null
  end_process "$XVFB_PID"
  [[ -n $WORK ]] && rm -rf "$WORK"
  rm -rf "$LOGS"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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

# Runs the game in $WORK, its presented frames logged outside the snapshot. With "escape", waits
# for its window and its first frames, sends Escape and waits for it to exit; with "stops", waits
# for it to exit by itself. Sets STATUS.
run_game() {
  local how=$1
  present_log_env "$LOGS/presents.txt"
  # A leak report changes no exit status here; check_leaks judges it. Standard output goes to
  # STDOUT_FD when a case sets it.
  (
    cd "$WORK" || exit
    if [[ -n ${STDOUT_FD:-} ]]; then exec >&"$STDOUT_FD"; else exec >"$LOGS/stdout.txt"; fi
    LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}exitcode=0 exec env "${PRESENT_ENV[@]}" "$GAME" \
      2>"$LOGS/stderr.txt"
  ) &
  GAME_PID=$!
  if [[ $how == escape ]]; then
    find_window "$PRESENT_LIMIT" "$GAME_PID"
    if [[ -n $WID ]]; then
      focus_window "$WID"
      # Escape is sent once the frame loop reads keys, and a screenshot shows drawn frames.
      wait_for_presents 2 || fail "the game presented no frame within $PRESENT_LIMIT s of its window"
      if [[ -n ${SHOT:-} ]]; then
        wait_for_more_presents 2 || fail "the game presented no frames for a screenshot"
        grab_window "$WID" "$SHOT" || fail "no screenshot of window $WID"
      fi
      wait_until_ready
      x_call xdotool key Escape || fail "xdotool key Escape failed"
    elif kill -0 "$GAME_PID" 2>/dev/null; then
      fail "no game window appeared within $PRESENT_LIMIT s"
    else
      fail "the game exited before showing its window"
    fi
  fi
  if ! wait_for_exit "$PRESENT_LIMIT" "$GAME_PID"; then
    fail "the game did not exit within $PRESENT_LIMIT s"
    end_process "$GAME_PID"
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

# ---- Odd entries ------------------------------------------------------------------------------

# Every entry that is neither a regular file nor a directory outside the chunks directory, with a
# link's target: "type path [target]".
special_snapshot() {
  (cd "$WORK" && find . -mindepth 1 \( -type l -printf 'l %P %l\n' \) -o \
    \( -type p -printf 'p %P\n' \) -o \( -type d -path "./$CHUNKS/*" -printf 'd %P\n' \) | sort)
}

take_snapshots() {
  BEFORE=$(snapshot)
  SPECIALS=$(special_snapshot)
}

# The kind and target of one entry, as special_snapshot prints it, without its path.
entry_of() {
  local path=$1
  if [[ -L $path ]]; then echo "l $(readlink "$path")"
  elif [[ -p $path ]]; then echo p
  elif [[ -d $path ]]; then echo d
  elif [[ -e $path ]]; then echo f
  else echo none; fi
}

# Every special entry from take_snapshots is still there as it was, or, under a chunk's name, was
# moved aside as X_Y.damaged-N; and nothing outside the world was added or changed.
check_world_kept() {
  check_nothing_lost
  local type path target stem want aside found
  while read -r type path target; do
    [[ -n $path ]] || continue
    want="$type${target:+ $target}"
    [[ $(entry_of "$WORK/$path") == "$want" ]] && continue
    found=""
    if [[ $path == *.chunk ]]; then
      stem=${path%.chunk}
      for aside in "$WORK/$stem".damaged-*; do
        [[ $(entry_of "$aside") == "$want" ]] && found=$aside
      done
    fi
    [[ -n $found ]] || fail "the entry $path ($want) is gone"
  done <<<"$SPECIALS"
  local outside_before outside_now
  outside_before=$(outside_world <<<"$BEFORE")
  outside_now=$(snapshot | outside_world)
  [[ $outside_before == "$outside_now" ]] ||
    fail "files outside the world changed: $(diff <(echo "$outside_before") <(echo "$outside_now"))"
}
outside_world() { grep -vF " data/worlds/test_world/" | grep -v '^$'; }

expect_entry() { [[ $(entry_of "$WORK/$1") == "$2" ]] || fail "$1 is $(entry_of "$WORK/$1"), not $2"; }
expect_chunk_file() {
  [[ -f $WORK/$1 && ! -L $WORK/$1 && $(stat -c %s "$WORK/$1") == "$CHUNK_SIZE" ]] ||
    fail "$1 is not a whole chunk file"
}
same_bytes() { cmp -s "$WORK/$1" "$2" || fail "$1 changed"; }

# Before Escape, waits (up to PRESENT_LIMIT s) for $WAIT_FOR on the game's stderr and for the
# entry $WAIT_FILE in $WORK, when set: a slow start may not have loaded chunk (0, 0) yet. A case
# whose wait runs out fails on the missing line or entry afterwards.
ready() {
  { [[ -z ${WAIT_FOR:-} ]] || grep -qF -- "$WAIT_FOR" "$LOGS/stderr.txt"; } &&
    { [[ -z ${WAIT_FILE:-} ]] || [[ -e $WORK/$WAIT_FILE || -L $WORK/$WAIT_FILE ]]; }
}
wait_until_ready() { wait_until "$PRESENT_LIMIT" ready || true; }

# ---- Games in the background ------------------------------------------------------------------

# Starts a game in $WORK that stays running, logging to $LOGS/NAME-*.txt, and waits for its window
# and its first frames: by then it has opened and locked its world. Sets BG_PID, BG_WID and
# BG_PRESENTS, its presented-frames log.
start_background_game() {
  local name=$1
  present_log_env "$LOGS/$name-presents.txt"
  BG_PRESENTS=$PRESENT_LOG
  (cd "$WORK" && LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}exitcode=0 \
    exec env "${PRESENT_ENV[@]}" "$GAME" >"$LOGS/$name-stdout.txt" 2>"$LOGS/$name-stderr.txt") &
  BG_PID=$!
  find_window "$PRESENT_LIMIT" "$BG_PID"
  BG_WID=$WID
  if [[ -z $BG_WID ]]; then
    describe_game "$BG_PID" "$LOGS/$name-stderr.txt"
    fail "no window for the game $name within $PRESENT_LIMIT s"
    return
  fi
  focus_window "$BG_WID"
  wait_for_presents 2 || fail "the game $name presented no frame within $PRESENT_LIMIT s"
}


# Sends Escape to the background game and waits for it; sets STATUS.
stop_background_game() {
  x_call xdotool key Escape || fail "xdotool key Escape failed"
  if ! wait_for_exit "$PRESENT_LIMIT" "$BG_PID"; then
    describe_game "$BG_PID" /dev/null
    fail "the game did not exit within $PRESENT_LIMIT s of Escape"
    end_process "$BG_PID"
  fi
  STATUS=0
  wait "$BG_PID" || STATUS=$?
  BG_PID=""
}

# The type byte of tile (lx, ly) in a chunk file.
tile_type() { od -An -tu1 -j $((16 + 23 * (32 * $2 + $3) + 20)) -N1 "$WORK/$1" | tr -d ' '; }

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

# ---- Odd worlds -------------------------------------------------------------------------------
# At startup the game loads chunk (0, 0) under the player and writes (12, 12).

CASE="two games in one world"
new_workdir
# The first game's window opens before it locks the world, and its start chunks reach the disk in
# the background after that: the second game starts once the lock is held and the world still.
start_background_game first
holds_flock "$BG_PID" "$WORK/data/worlds/test_world/lock" ||
  fail "the first game draws frames but holds no lock on its world"
start_chunks_saved() {
  [[ -f $WORK/$CHUNKS/0_0.chunk && -f $WORK/$CHUNKS/12_12.chunk ]] &&
    [[ -z $(find "$WORK/$CHUNKS" -name '*.tmp-*') ]]
}
wait_until "$PRESENT_LIMIT" start_chunks_saved || fail "the first game did not save its start chunks"
take_snapshots
run_game stops
((STATUS != 0)) || fail "the second game exited with status 0"
expect_stderr "is open in another game"
# A sanitizer's report at exit is not the game's.
[[ $(sed '/^==*$/,$d' "$LOGS/stderr.txt" | grep -c .) == 1 ]] ||
  fail "the second game printed more than its one line"
cmp -s <(echo "$BEFORE") <(snapshot) || fail "the second game changed the world"
focus_window "$BG_WID" # the second game's window took the focus while it was up
PRESENT_LOG=$BG_PRESENTS tap space # the first game plants a tree on its tile, (10, 10)
stop_background_game
expect_status 0
[[ $(tile_type "$CHUNKS/0_0.chunk" 10 10) == 1 ]] || fail "the first game's tree is not on disk"
# A killed game leaves no lock behind.
start_background_game killed
kill -9 "$BG_PID"
wait "$BG_PID" 2>/dev/null
BG_PID=""
run_game escape
expect_status 0
grep -qF "another game" "$LOGS/stderr.txt" && fail "the world stayed locked after a SIGKILL"

for error in "13 Permission denied" "24 Too many open files" "5 Input/output error"; do
  CASE="chunk file that cannot be opened: ${error#* }"
  new_workdir
  generated_chunk 0 0 >"$WORK/$CHUNKS/0_0.chunk"
  printf '\x01' | dd of="$WORK/$CHUNKS/0_0.chunk" bs=1 seek=$((16 + 23 * (32 * 10 + 10) + 20)) \
    conv=notrunc status=none # a tree at (10, 10), only in the file
  cp "$WORK/$CHUNKS/0_0.chunk" "$LOGS/expected.chunk"
  take_snapshots
  TESSAN_FAIL_OPEN=/0_0.chunk TESSAN_FAIL_ERRNO=${error%% *} LD_PRELOAD=$FAIL_OPEN \
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
    WAIT_FOR="Could not read chunk file" run_game escape
  expect_status 0
  expect_stderr "Could not read chunk file data/worlds/test_world/chunks/0_0.chunk (${error#* }); left it untouched"
  same_bytes "$CHUNKS/0_0.chunk" "$LOGS/expected.chunk"
  [[ -z $(find "$WORK/$CHUNKS" -name '0_0.damaged-*') ]] || fail "the file was kept aside"
  check_world_kept
done

CASE="999 copies kept aside already"
new_workdir
head -c 100 /dev/urandom >"$WORK/$CHUNKS/0_0.chunk"
for n in $(seq 999); do echo "copy $n" >"$WORK/$CHUNKS/0_0.damaged-$n"; done
take_snapshots
WAIT_FILE=$CHUNKS/0_0.damaged-1000 run_game escape
expect_status 0
check_world_kept
[[ -s $WORK/$CHUNKS/0_0.damaged-1000 ]] || fail "the damaged file is not 0_0.damaged-1000"
expect_chunk_file "$CHUNKS/0_0.chunk"

CASE="over-long chunk file"
new_workdir
{ generated_chunk 0 0; head -c 500 /dev/urandom; } >"$WORK/$CHUNKS/0_0.chunk"
head -c "$CHUNK_SIZE" "$WORK/$CHUNKS/0_0.chunk" >"$LOGS/expected.chunk"
take_snapshots
WAIT_FOR="longer than" run_game escape
expect_status 0
check_world_kept
expect_stderr "0_0.chunk is 24068 bytes, longer than 23568; kept a copy of it as"
same_bytes "$CHUNKS/0_0.chunk" "$LOGS/expected.chunk"

CASE="leftover temporaries that are links"
new_workdir
mkdir "$WORK/outside"
echo "not the game's" >"$WORK/outside/victim"
ln -s "$WORK/outside/victim" "$WORK/$CHUNKS/0_0.tmp"
ln -s "$WORK/outside/created" "$WORK/$CHUNKS/12_12.tmp"
take_snapshots
WAIT_FILE=$CHUNKS/0_0.chunk run_game escape
expect_status 0
check_world_kept
expect_chunk_file "$CHUNKS/0_0.chunk"
expect_chunk_file "$CHUNKS/12_12.chunk"

CASE="leftover temporaries that are a directory and a FIFO"
new_workdir
mkdir "$WORK/$CHUNKS/0_0.tmp"
mkfifo "$WORK/$CHUNKS/12_12.tmp"
take_snapshots
WAIT_FILE=$CHUNKS/0_0.chunk run_game escape
expect_status 0
check_world_kept
expect_entry "$CHUNKS/0_0.tmp" d
expect_entry "$CHUNKS/12_12.tmp" p
expect_chunk_file "$CHUNKS/0_0.chunk"
expect_chunk_file "$CHUNKS/12_12.chunk"

CASE="FIFO as a chunk file"
new_workdir
mkfifo "$WORK/$CHUNKS/0_0.chunk"
take_snapshots
WAIT_FOR="0_0.chunk is damaged" run_game escape
expect_status 0
check_world_kept
expect_entry "$CHUNKS/0_0.damaged-1" p
expect_chunk_file "$CHUNKS/0_0.chunk"
expect_stderr "0_0.chunk is damaged (not a regular file)"

CASE="FIFO as the atlas"
new_workdir
rm "$WORK/assets/tiles.png"
mkfifo "$WORK/assets/tiles.png"
take_snapshots
run_game escape
expect_status 0
check_world_kept
expect_stderr "not a regular file"

CASE="atlas declaring 65535 x 65535 pixels"
new_workdir
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\xff\xff\x00\x00\xff\xff\x08\x06\x00\x00\x00' \
  >"$WORK/assets/tiles.png"
head -c 64 /dev/urandom >>"$WORK/assets/tiles.png"
take_snapshots
started=$SECONDS
run_game escape
expect_status 0
check_world_kept
expect_stderr "declares 65535x65535 pixels"
((SECONDS - started < 15)) || fail "the run took $((SECONDS - started)) s"

CASE="standard output a closed pipe"
new_workdir
rm -rf "$WORK/data" # a new world: the game says so on standard output
mkfifo "$LOGS/pipe"
exec {pipe_rw}<>"$LOGS/pipe"
exec {pipe_w}>"$LOGS/pipe"
exec {pipe_rw}>&-
take_snapshots
STDOUT_FD=$pipe_w WAIT_FOR="Could not write to standard output" run_game escape
exec {pipe_w}>&-
rm "$LOGS/pipe"
expect_status 0
check_world_kept
[[ $(grep -c "Could not write to standard output" "$LOGS/stderr.txt") == 1 ]] ||
  fail "the lost console line was not reported exactly once"

CASE="tessan-world map pointed at the chunks"
new_workdir
generated_chunk 0 0 >"$WORK/$CHUNKS/0_0.chunk"
take_snapshots
for out in "$CHUNKS/0_0.chunk" "$CHUNKS/map.png" "0_0.tmp"; do
  (cd "$WORK" && "$TOOL" map data/worlds/test_world -o "$out" >/dev/null 2>"$LOGS/stderr.txt")
  STATUS=$?
  expect_status 1
  expect_stderr "cannot write $out"
done
(cd "$WORK" && "$TOOL" map data/worlds/test_world -o map.png >/dev/null 2>"$LOGS/stderr.txt")
STATUS=$?
expect_status 0
rm -f "$WORK/map.png"
check_world_kept
cmp -s <(echo "$BEFORE") <(snapshot) || fail "the tool left a file behind"

CASE="links under chunk names: the game and tessan-world agree"
new_workdir
mkdir "$WORK/outside"
ln -s /dev/zero "$WORK/$CHUNKS/0_0.chunk"
ln -s "$WORK/outside/nowhere" "$WORK/$CHUNKS/12_12.chunk"
(cd "$WORK" && "$TOOL" check >"$LOGS/check.txt" 2>&1)
grep -qxF "0_0.chunk: not a regular file" "$LOGS/check.txt" || fail "check: $(cat "$LOGS/check.txt")"
grep -qxF "12_12.chunk: not a regular file" "$LOGS/check.txt" || fail "check: $(cat "$LOGS/check.txt")"
(cd "$WORK" && "$TOOL" map -o "$LOGS/map.png" >"$LOGS/map.txt" 2>&1)
grep -qF "0 drawn, 2 damaged" "$LOGS/map.txt" || fail "map: $(cat "$LOGS/map.txt")"
take_snapshots
WAIT_FOR="0_0.chunk is damaged" run_game escape
expect_status 0
check_world_kept
expect_entry "$CHUNKS/0_0.damaged-1" "l /dev/zero"
expect_entry "$CHUNKS/12_12.damaged-1" "l $WORK/outside/nowhere"
expect_chunk_file "$CHUNKS/0_0.chunk"
expect_chunk_file "$CHUNKS/12_12.chunk"

if ((failures > 0)); then
  echo "bad input: $failures check(s) failed" >&2
  exit 1
fi
echo "bad input: all cases passed"
