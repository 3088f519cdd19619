#!/usr/bin/env bash
# Bad input to the real binary under Xvfb: a missing or broken atlas, damaged and random chunk
# files, a read-only chunks directory, and `data` that is a file. The game either runs and quits
# with status 0 on Escape, or stops with its message; it never dies of a signal, no sanitizer
# reports anything, and no byte that was on disk before it started is lost (a damaged chunk
# file may only move aside as X_Y.damaged-N, with its exact bytes).
# Odd worlds too: special files (links, FIFOs, directories) and leftover temporaries under chunk
# names, files the system briefly cannot open, copies kept aside by the hundred, an over-long
# chunk file, a hostile atlas, a closed standard output, tessan-world pointed at the chunks, two
# games in one world, and a world linked from elsewhere. Nothing outside the world may change in any of them.
# Each case is a row between shared steps: begin_case makes a fresh world directory, the case makes
# its odd world and snapshots it, and end_case, on every way out of the row, checks the game's
# exit, that every byte and entry is still in place or kept aside and nothing outside the world
# changed, and ends the row's games and mounts.
# Usage: bad_input_test.sh TESSAN_BINARY ASSETS_DIR TESSAN_WORLD_BINARY FAIL_OPEN_LIBRARY
#                         HOLD_DISPLAY_LIBRARY
set -uo pipefail
GAME=$(realpath "$1")
ASSETS=$(realpath "$2")
TOOL=$(realpath "$3")
FAIL_OPEN=$(realpath "$4")
HOLD_DISPLAY=$(realpath "$5")
CHUNK_SIZE=23568
CHUNKS=data/worlds/test_world/chunks

source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/rows.sh"
private_mounts "$@"
set +e # every check of a case runs; fail counts them

failures=0
fail() {
  echo "FAIL [$CASE]: $*" >&2
  describe_game "$GAME_PID" "$LOGS/stderr.txt"
  failures=$((failures + 1))
}

# ---- Begin and end of a case ------------------------------------------------------------------

CASE="setup" GAME_PID="" BG_PID="" MOUNTED="" IMMUTABLE="" BEFORE="" SPECIALS="" SNAPSHOT=""
LOGS=$(mktemp -d "${TMPDIR:-/tmp}/tessan-bad-input-logs-XXXXXX") # outside the snapshot
GAME_LOGS=$LOGS # a background game's, from start_game
# The rows end their own games, mounts and workdirs; the script its X server and the logs.
trap 'end_process "${XVFB_PID:-}"; rm -rf "$LOGS"' EXIT

# A fresh workdir with the atlas and an empty chunks directory. The case then makes its odd world
# and snapshots it with take_snapshots.
begin_case() {
  CASE=$1
  new_workdir
  mkdir -p "$WORK/$CHUNKS"
  rm -f "$LOGS"/*.txt
  trap end_case EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Every exit path of a row: its games ended (SIGKILL after a short grace) and its mount undone;
# then the last game's exit status is EXPECT_STATUS (0 by default, or "failure"), every entry of
# the snapshot is still there or kept aside and nothing outside the world changed; the workdir
# goes. The row fails when any check did.
end_case() {
  end_process "$GAME_PID"
  end_process "$BG_PID"
  GAME_PID="" BG_PID=""
  [[ -n $MOUNTED ]] && { umount "$MOUNTED" 2>/dev/null || umount -l "$MOUNTED" 2>/dev/null; }
  [[ -n $IMMUTABLE ]] && chattr -i "$IMMUTABLE" 2>/dev/null
  if [[ ${EXPECT_STATUS:-0} == failure ]]; then
    ((${STATUS:-1} != 0)) || fail "exit status 0, expected a failure"
  elif [[ -n ${STATUS:-} ]]; then
    expect_status "${EXPECT_STATUS:-0}"
  fi
  [[ -n $SNAPSHOT ]] && check_world_kept
  rm -rf "$WORK"
  exit $((failures > 0))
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
# for its window and its first frames, runs the case's PLAY command when it sets one, sends Escape
# and waits for it to exit; with "stops", waits for it to exit by itself. Sets STATUS.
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
  # Escape is sent once the frame loop reads keys, and a screenshot shows drawn frames.
  if [[ $how == escape ]] && wait_for_window; then
    if [[ -n ${SHOT:-} ]]; then
      wait_for_more_presents 2 || fail "the game presented no frames for a screenshot"
      grab_window "$WID" "$SHOT" || fail "no screenshot of window $WID"
    fi
    wait_until_ready
    [[ -z ${PLAY:-} ]] || $PLAY
    x_call xdotool key Escape || fail "xdotool key Escape failed"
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

# ---- Odd entries ------------------------------------------------------------------------------

# Every entry that is neither a regular file nor a directory outside the chunks directory, with a
# link's target: "type path [target]".
special_snapshot() {
  (cd "$WORK" && find . -mindepth 1 \( -type l -printf 'l %P %l\n' \) -o \
    \( -type p -printf 'p %P\n' \) -o \( -type d -path "./$CHUNKS/*" -printf 'd %P\n' \) | sort)
}

# The snapshot end_case checks against: taken once the case has made its world.
take_snapshots() {
  BEFORE=$(snapshot)
  SPECIALS=$(special_snapshot)
  SNAPSHOT=taken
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
  LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}exitcode=0 start_game "$1"
  [[ -n $WID ]] || describe_game "$GAME_PID" "$LOGS/$1-stderr.txt"
  BG_PID=$GAME_PID BG_WID=$WID BG_PRESENTS=$PRESENT_LOG
  GAME_PID=""
}

# Sends Escape to the background game and waits for it; sets STATUS.
stop_background_game() {
  GAME_PID=$BG_PID BG_PID=""
  quit_game
  STATUS=$GAME_STATUS
}

# ---- Bad input --------------------------------------------------------------------------------

case_baseline() {
  begin_case "baseline"
  take_snapshots
  SHOT=$LOGS/baseline.png run_game escape
}

case_missing_atlas() {
  begin_case "missing atlas"
  rm "$WORK/assets/tiles.png"
  take_snapshots
  run_game escape
}

case_atlas_not_an_image() {
  begin_case "atlas that is not an image"
  { printf '\x89PNG\r\n\x1a\n'; head -c 3000 /dev/urandom; } >"$WORK/assets/tiles.png"
  take_snapshots
  run_game escape
}

case_zero_byte_chunk() {
  begin_case "zero-byte chunk file"
  : >"$WORK/$CHUNKS/0_0.chunk"
  take_snapshots
  run_game escape
  [[ -f $WORK/$CHUNKS/0_0.damaged-1 && ! -s $WORK/$CHUNKS/0_0.damaged-1 ]] ||
    fail "the empty file was not kept as 0_0.damaged-1"
  [[ $(stat -c %s "$WORK/$CHUNKS/0_0.chunk") == "$CHUNK_SIZE" ]] || fail "0_0.chunk was not regenerated"
  expect_stderr "0_0.chunk is damaged"
}

# Against the baseline row's screenshot.
case_random_chunk() {
  begin_case "random chunk file"
  # Random bytes throughout, every type byte out of range (3 ... 255).
  perl -e 'srand(20231); my $b = join "", map { chr(int(rand(256))) } 1 .. $ARGV[0];
    for my $r (0 .. 1023) { substr($b, 16 + 23 * $r + 20, 1) = chr(3 + int(rand(253))); }
    print $b' "$CHUNK_SIZE" >"$WORK/$CHUNKS/0_0.chunk"
  take_snapshots
  SHOT=$LOGS/random.png run_game escape
  grep -qxF "$(cd "$WORK" && sha256sum "$CHUNKS/0_0.chunk")" <<<"$BEFORE" ||
    fail "0_0.chunk was changed or moved, although it is whole"
  # "FOLIAGE" became "%!(BAD ENUM VALUE=N)": 13 to 15 more characters in the status line.
  local baseline_width random_width
  baseline_width=$(status_width "$LOGS/baseline.png")
  random_width=$(status_width "$LOGS/random.png")
  echo "status line: ${baseline_width} px, with a bad tile type ${random_width} px"
  if [[ -z $baseline_width || -z $random_width ]] || ((random_width < baseline_width + 60)); then
    fail "status line not longer for a bad tile type (${random_width:-?} px vs ${baseline_width:-?} px)"
  fi
}

case_read_only_chunks() {
  begin_case "read-only chunks directory"
  # The game loads chunk (0, 0) under the player and writes (12, 12) at startup.
  head -c 100 /dev/urandom >"$WORK/$CHUNKS/0_0.chunk" # damaged, and cannot be moved aside
  generated_chunk 12 12 >"$WORK/$CHUNKS/12_12.chunk"
  take_snapshots
  # Root ignores permissions: make the directory read-only with a bind mount, else immutable.
  local how=""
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
    expect_stderr "Could not save chunk"
    expect_stderr "0_0.chunk is damaged"
    expect_stderr "could not be kept aside"
    [[ -n $MOUNTED ]] && umount "$MOUNTED" && MOUNTED=""
    [[ -n $IMMUTABLE ]] && chattr -i "$IMMUTABLE" && IMMUTABLE=""
    chmod u+w "$WORK/$CHUNKS"
    cmp -s <(grep -F " $CHUNKS/" <<<"$BEFORE") <(snapshot | grep -F " $CHUNKS/") ||
      fail "files changed in a read-only directory"
  else
    echo "SKIP [read-only chunks directory]: cannot make a directory read-only here" \
      "(no bind mount, no chattr)"
  fi
}

case_data_is_a_file() {
  begin_case "data is a file"
  rm -rf "$WORK/data"
  echo "not a directory" >"$WORK/data"
  take_snapshots
  EXPECT_STATUS=failure
  run_game stops
  expect_stderr "World has invalid data_path"
}

# ---- Odd worlds -------------------------------------------------------------------------------
# At startup the game loads chunk (0, 0) under the player and writes (12, 12).

case_two_games() {
  begin_case "two games in one world"
  # The first game's window opens before it locks the world, and its start chunks reach the disk
  # in the background after that: the second game starts once the lock is held and the world still.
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
  SNAPSHOT="" # the first game's tree changes the world from here on, as it should
  focus_window "$BG_WID" # the second game's window took the focus while it was up
  PRESENT_LOG=$BG_PRESENTS tap space # the first game plants a tree on its tile, (10, 10)
  stop_background_game
  expect_status 0
  [[ $(tile_type_byte "$WORK/$CHUNKS/0_0.chunk" 10 10) == 1 ]] || fail "the first game's tree is not on disk"
  # A killed game leaves no lock behind.
  start_background_game killed
  kill -9 "$BG_PID"
  wait "$BG_PID" 2>/dev/null
  BG_PID=""
  run_game escape
  grep -qF "another game" "$LOGS/stderr.txt" && fail "the world stayed locked after a SIGKILL"
}

# ERRNO MESSAGE: every open of chunk (0, 0) fails so.
case_cannot_open() {
  local errno=$1 message=${*:2}
  begin_case "chunk file that cannot be opened: $message"
  generated_chunk 0 0 >"$WORK/$CHUNKS/0_0.chunk"
  printf '\x01' | dd of="$WORK/$CHUNKS/0_0.chunk" bs=1 seek=$((16 + 23 * (32 * 10 + 10) + 20)) \
    conv=notrunc status=none # a tree at (10, 10), only in the file
  cp "$WORK/$CHUNKS/0_0.chunk" "$LOGS/expected.chunk"
  take_snapshots
  TESSAN_FAIL_OPEN=/0_0.chunk TESSAN_FAIL_ERRNO=$errno LD_PRELOAD=$FAIL_OPEN \
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
    WAIT_FOR="Could not read chunk file" run_game escape
  expect_stderr "Could not read chunk file data/worlds/test_world/chunks/0_0.chunk ($message); left it untouched"
  same_bytes "$CHUNKS/0_0.chunk" "$LOGS/expected.chunk"
  [[ -z $(find "$WORK/$CHUNKS" -name '0_0.damaged-*') ]] || fail "the file was kept aside"
}

case_999_copies_aside() {
  begin_case "999 copies kept aside already"
  head -c 100 /dev/urandom >"$WORK/$CHUNKS/0_0.chunk"
  local n
  for n in $(seq 999); do echo "copy $n" >"$WORK/$CHUNKS/0_0.damaged-$n"; done
  take_snapshots
  WAIT_FILE=$CHUNKS/0_0.damaged-1000 run_game escape
  [[ -s $WORK/$CHUNKS/0_0.damaged-1000 ]] || fail "the damaged file is not 0_0.damaged-1000"
  expect_chunk_file "$CHUNKS/0_0.chunk"
}

case_over_long_chunk() {
  begin_case "over-long chunk file"
  { generated_chunk 0 0; head -c 500 /dev/urandom; } >"$WORK/$CHUNKS/0_0.chunk"
  head -c "$CHUNK_SIZE" "$WORK/$CHUNKS/0_0.chunk" >"$LOGS/expected.chunk"
  take_snapshots
  WAIT_FOR="longer than" run_game escape
  expect_stderr "0_0.chunk is 24068 bytes, longer than 23568; kept a copy of it as"
  same_bytes "$CHUNKS/0_0.chunk" "$LOGS/expected.chunk"
}

case_temporaries_links() {
  begin_case "leftover temporaries that are links"
  mkdir "$WORK/outside"
  echo "not the game's" >"$WORK/outside/victim"
  ln -s "$WORK/outside/victim" "$WORK/$CHUNKS/0_0.tmp"
  ln -s "$WORK/outside/created" "$WORK/$CHUNKS/12_12.tmp"
  take_snapshots
  WAIT_FILE=$CHUNKS/0_0.chunk run_game escape
  expect_chunk_file "$CHUNKS/0_0.chunk"
  expect_chunk_file "$CHUNKS/12_12.chunk"
}

case_temporaries_dir_fifo() {
  begin_case "leftover temporaries that are a directory and a FIFO"
  mkdir "$WORK/$CHUNKS/0_0.tmp"
  mkfifo "$WORK/$CHUNKS/12_12.tmp"
  take_snapshots
  WAIT_FILE=$CHUNKS/0_0.chunk run_game escape
  expect_entry "$CHUNKS/0_0.tmp" d
  expect_entry "$CHUNKS/12_12.tmp" p
  expect_chunk_file "$CHUNKS/0_0.chunk"
  expect_chunk_file "$CHUNKS/12_12.chunk"
}

case_fifo_chunk() {
  begin_case "FIFO as a chunk file"
  mkfifo "$WORK/$CHUNKS/0_0.chunk"
  take_snapshots
  WAIT_FOR="0_0.chunk is damaged" run_game escape
  expect_entry "$CHUNKS/0_0.damaged-1" p
  expect_chunk_file "$CHUNKS/0_0.chunk"
  expect_stderr "0_0.chunk is damaged (not a regular file)"
}

case_fifo_atlas() {
  begin_case "FIFO as the atlas"
  rm "$WORK/assets/tiles.png"
  mkfifo "$WORK/assets/tiles.png"
  take_snapshots
  run_game escape
  expect_stderr "not a regular file"
}

case_huge_atlas() {
  begin_case "atlas declaring 65535 x 65535 pixels"
  printf '\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\xff\xff\x00\x00\xff\xff\x08\x06\x00\x00\x00' \
    >"$WORK/assets/tiles.png"
  head -c 64 /dev/urandom >>"$WORK/assets/tiles.png"
  take_snapshots
  local started=$SECONDS
  run_game escape
  expect_stderr "declares 65535x65535 pixels"
  ((SECONDS - started < 15)) || fail "the run took $((SECONDS - started)) s"
}

case_closed_stdout() {
  begin_case "standard output a closed pipe"
  rm -rf "$WORK/data" # a new world: the game says so on standard output
  mkfifo "$LOGS/pipe"
  local pipe_rw pipe_w
  exec {pipe_rw}<>"$LOGS/pipe"
  exec {pipe_w}>"$LOGS/pipe"
  exec {pipe_rw}>&-
  take_snapshots
  STDOUT_FD=$pipe_w WAIT_FOR="Could not write to standard output" run_game escape
  exec {pipe_w}>&-
  rm "$LOGS/pipe"
  [[ $(grep -c "Could not write to standard output" "$LOGS/stderr.txt") == 1 ]] ||
    fail "the lost console line was not reported exactly once"
}

case_tool_pointed_at_chunks() {
  begin_case "tessan-world map pointed at the chunks"
  generated_chunk 0 0 >"$WORK/$CHUNKS/0_0.chunk"
  take_snapshots
  local out
  for out in "$CHUNKS/0_0.chunk" "$CHUNKS/map.png" "0_0.tmp"; do
    (cd "$WORK" && "$TOOL" map data/worlds/test_world -o "$out" >/dev/null 2>"$LOGS/stderr.txt")
    STATUS=$?
    expect_status 1
    expect_stderr "cannot write $out"
  done
  (cd "$WORK" && "$TOOL" map data/worlds/test_world -o map.png >/dev/null 2>"$LOGS/stderr.txt")
  STATUS=$?
  rm -f "$WORK/map.png"
  cmp -s <(echo "$BEFORE") <(snapshot) || fail "the tool left a file behind"
}

case_links_under_chunk_names() {
  begin_case "links under chunk names: the game and tessan-world agree"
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
  expect_entry "$CHUNKS/0_0.damaged-1" "l /dev/zero"
  expect_entry "$CHUNKS/12_12.damaged-1" "l $WORK/outside/nowhere"
  expect_chunk_file "$CHUNKS/0_0.chunk"
  expect_chunk_file "$CHUNKS/12_12.chunk"
}

# ---- A renderer that cannot start --------------------------------------------------------------

# The game's threads called `present`: SDL's software renderer presents on one.
presenter_threads() { cat /proc/"$GAME_PID"/task/*/comm 2>/dev/null | grep -cx present; }

# Plants a tree on the player's tile, (10, 10) of chunk (0, 0), on the software renderer.
plant_on_software() {
  [[ $(presenter_threads) == 1 ]] || fail "the game does not draw with the software renderer"
  tap space
}

# RENDERER (SDL_RENDER_DRIVER; none: the game's choice) on an X server that refuses GLX to a
# client asking for indirect rendering, as Xvfb does: the game says so in one line of its own and
# plays on SDL's software renderer. Xlib's default handler used to end it with its own lines.
case_refused_renderer() {
  local named=${1:-}
  begin_case "OpenGL refused by the X server${named:+, SDL_RENDER_DRIVER=$named}"
  take_snapshots
  export LIBGL_ALWAYS_INDIRECT=1 # the row's own subshell
  if [[ -n $named ]]; then export SDL_RENDER_DRIVER=$named; else unset SDL_RENDER_DRIVER; fi
  PLAY=plant_on_software WAIT_FILE=$CHUNKS/12_12.chunk run_game escape
  local ours
  ours=$(sed '/^==*$/,$d' "$LOGS/stderr.txt") # a sanitizer's report at exit is not the game's
  [[ $(grep -c . <<<"$ours") == 1 ]] || fail "not one line on stderr: $ours"
  local why="opengl: .*"
  [[ -n $named ]] && why=".* \(SDL_RENDER_DRIVER=$named\)"
  grep -qxE "WARNING: DISPLAY: Failed to start the renderer: $why; drawing with SDL's software renderer" \
    <<<"$ours" || fail "the line does not name the renderer and the fallback: $ours"
  [[ $(tile_type_byte "$WORK/$CHUNKS/0_0.chunk" 10 10) == 1 ]] || fail "the planted tree is not on disk"
}

# Process $1 as it is still running: its start time, which with its id names it for good; empty
# once it has ended (a zombie has ended).
running_since() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) } # the fields after the command's name, from the state on
  read -r -a fields <<<"$stat"
  [[ ${fields[0]} == Z ]] || echo "${fields[19]}"
}

# The game killed (SIGKILL) while its probe of OpenGL waits for a display that never answers it
# (the hold-display library; a GPU device counts as there under LIBGL_ALWAYS_INDIRECT): the probe
# ends with the game, and never held the game's output, so a reader of it sees its end.
PROBE_PID="" PROBE_SINCE="" READER_PID=""
case_killed_while_probing() {
  begin_case "killed while its OpenGL probe hangs"
  trap 'end_probe; end_process "$READER_PID"; end_case' EXIT
  take_snapshots
  mkfifo "$LOGS/output"
  cat "$LOGS/output" >"$LOGS/stderr.txt" &
  READER_PID=$!
  (
    cd "$WORK" || exit
    LIBGL_ALWAYS_INDIRECT=1 LD_PRELOAD=${LD_PRELOAD:+$LD_PRELOAD:}$HOLD_DISPLAY \
      TESSAN_HOLD_DISPLAY_LOG=$LOGS/held.txt \
      ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
      exec "$GAME" >"$LOGS/output" 2>&1
  ) &
  GAME_PID=$!
  wait_until "$PRESENT_LIMIT" test -s "$LOGS/held.txt" ||
    { fail "no child of the game reached for the display"; return; }
  PROBE_PID=$(head -n1 "$LOGS/held.txt")
  PROBE_SINCE=$(running_since "$PROBE_PID")
  [[ -n $PROBE_SINCE && $(ps -o ppid= -p "$PROBE_PID" | tr -d ' ') == "$GAME_PID" ]] ||
    { fail "the held process is not the game's waiting child"; return; }
  local fd
  for fd in 1 2; do
    [[ $(readlink "/proc/$PROBE_PID/fd/$fd") != "$(readlink "/proc/$GAME_PID/fd/$fd")" ]] ||
      fail "the probe holds the game's output (descriptor $fd)"
  done
  kill -KILL "$GAME_PID"
  wait "$GAME_PID" 2>/dev/null
  GAME_PID=""
  probe_ended() { [[ $(running_since "$PROBE_PID") != "$PROBE_SINCE" ]]; }
  wait_until "$PRESENT_LIMIT" probe_ended || fail "the probe outlived the game"
  reader_ended() { ! kill -0 "$READER_PID" 2>/dev/null; }
  wait_until "$PRESENT_LIMIT" reader_ended || fail "the game's output stayed open after it was killed"
}

# Ends the probe of case_killed_while_probing when it is still the process it was.
end_probe() {
  [[ -n $PROBE_PID && -n $PROBE_SINCE && $(running_since "$PROBE_PID") == "$PROBE_SINCE" ]] &&
    kill -KILL "$PROBE_PID"
  PROBE_PID=""
}

# A world the player moved elsewhere and linked back, by its own name (at) or by data/worlds
# (above): the game plays and saves it through the link, and still follows no link inside it: a
# lock and a chunk file that are links are kept aside, their targets untouched.
case_linked_world() {
  local where=$1 world
  begin_case "a world linked $where its name"
  mkdir -p "$WORK/moved/worlds" "$WORK/outside"
  mv "$WORK/data/worlds/test_world" "$WORK/moved/worlds/test_world"
  case $where in
  at) ln -s ../../moved/worlds/test_world "$WORK/data/worlds/test_world" ;;
  above) rmdir "$WORK/data/worlds" && ln -s ../moved/worlds "$WORK/data/worlds" ;;
  esac
  world=$WORK/moved/worlds/test_world
  echo "not the game's" >"$WORK/outside/file"
  ln -s "$WORK/outside/file" "$world/lock"
  ln -s "$WORK/outside/file" "$world/chunks/12_12.chunk"
  start_background_game linked
  if ! kill -0 "$BG_PID" 2>/dev/null; then
    fail "the game did not play the linked world: $(cat "$LOGS/linked-stderr.txt")"
    return
  fi
  holds_flock "$BG_PID" "$world/lock" || fail "the game holds no lock in the linked world"
  PRESENT_LOG=$BG_PRESENTS tap space # a tree on the player's tile, (10, 10) of chunk (0, 0)
  stop_background_game
  expect_status 0
  [[ $(tile_type_byte "$world/chunks/0_0.chunk" 10 10) == 1 ]] || fail "the tree is not on disk"
  [[ -L $WORK/data/worlds/test_world || -L $WORK/data/worlds ]] || fail "the link was replaced"
  [[ $(readlink "$world/lock.damaged-1") == "$WORK/outside/file" && -f $world/lock && ! -L $world/lock ]] ||
    fail "the lock that is a link was not kept aside for a fresh one"
  [[ $(readlink "$world/chunks/12_12.damaged-1") == "$WORK/outside/file" ]] ||
    fail "the chunk file that is a link was not kept aside"
  expect_chunk_file "moved/worlds/test_world/chunks/12_12.chunk"
  [[ $(cat "$WORK/outside/file") == "not the game's" ]] || fail "a link's target changed"
}

# ---- The table --------------------------------------------------------------------------------
# Each row's game exits with status 0 unless it says otherwise; baseline comes before random,
# which measures against its screenshot.

ROWS=(
  case_baseline
  case_missing_atlas
  case_atlas_not_an_image
  case_zero_byte_chunk
  case_random_chunk
  case_read_only_chunks
  case_data_is_a_file
  case_two_games
  "case_cannot_open 13 Permission denied"
  "case_cannot_open 24 Too many open files"
  "case_cannot_open 5 Input/output error"
  case_999_copies_aside
  case_over_long_chunk
  case_temporaries_links
  case_temporaries_dir_fifo
  case_fifo_chunk
  case_fifo_atlas
  case_huge_atlas
  case_closed_stdout
  case_tool_pointed_at_chunks
  case_links_under_chunk_names
  case_refused_renderer
  "case_refused_renderer opengl"
  case_killed_while_probing
  "case_linked_world at"
  "case_linked_world above"
)

start_xvfb
if ! run_rows "${ROWS[@]}"; then
  echo "bad input: some cases failed" >&2
  exit 1
fi
echo "bad input: all cases passed"
