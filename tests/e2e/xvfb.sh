# What every window test shares: a private X server, a time limit on each call to it, what to
# print about the game when a check fails, waits for the game's presented frames and files, key
# taps, and ending a game with everything it started.

# Starts a private X server and exports DISPLAY and XVFB_PID; the caller kills XVFB_PID when done.
# Xvfb picks a free display itself and reports it once it accepts connections, so tests running
# side by side never race for one. -noreset: by default the server resets whenever its last
# client leaves, and a client that connects during the reset is dropped or left hanging; the
# polls of a test leave the server without clients between calls, so the game itself could be
# the one dropped.
start_xvfb() {
  local fifo n=""
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/tessan-xvfb-XXXXXX")
  mkfifo "$fifo"
  Xvfb -displayfd 3 -noreset -screen 0 1600x900x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  read -r -t 60 n <"$fifo"
  rm -f "$fifo"
  [[ -n $n ]] || { echo "FAIL: Xvfb did not start within 60 s" >&2; exit 1; }
  export DISPLAY=":$n"
}

# Runs an X client (xdotool, xprop, import...) with a time limit, so a server that stops answering
# fails the test instead of hanging it. Generous: a loaded two-core machine can stall for seconds.
x_call() {
  timeout -k 5 "${X_CALL_LIMIT:-30}" "$@"
}

# Whether the game (pid $1, error output in $2) is still running and where it waits, then its
# error output: printed with every failure, so a failure on a busy machine can be told apart from
# a fault of the game.
describe_game() {
  local pid=$1 stderr_file=$2
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    echo "--- the game (pid $pid) is still running, waiting in $(cat "/proc/$pid/wchan" 2>/dev/null || echo '?')" >&2
  elif [[ -n $pid ]]; then
    echo "--- the game (pid $pid) has exited" >&2
  fi
  if [[ -f $stderr_file ]]; then
    echo "--- game stderr:" >&2
    head -c 4000 "$stderr_file" >&2
  fi
}

# Waits up to $1 seconds for the game (pid $2) to exit; false if it is still running then.
wait_for_exit() {
  local pid=$2 deadline=$((SECONDS + $1))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# Waits up to $1 seconds for a visible window titled "Tessan game" of the game (pid $2, which
# SDL records on its window) while it runs; sets WID, empty when none appeared. By title alone it
# could be the window of an earlier game still closing, which then cannot take the focus.
find_window() {
  local deadline=$((SECONDS + $1)) pid=$2
  WID=""
  while ((SECONDS < deadline)); do
    WID=$(x_call xdotool search --all --onlyvisible --pid "$pid" --name '^Tessan game$' 2>/dev/null |
      head -n1 || true)
    [[ -n $WID ]] && return 0
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
}

# "WIDTH HEIGHT" of window $1.
window_size() {
  x_call xwininfo -id "$1" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }'
}

# No window manager here: gives window $1 the keyboard focus. --sync waits until the server has
# moved it; keys sent afterwards go to the window, and wait in its queue until the game reads them.
# Tried again until PRESENT_LIMIT: on a loaded machine one attempt can fail or run out of its
# call's time while the window is fine.
focus_once() {
  x_call xdotool windowfocus --sync "$1" 2>/dev/null || x_call xdotool windowfocus "$1" 2>/dev/null
}
focus_window() { wait_until "${PRESENT_LIMIT:-60}" focus_once "$1"; }

# ---- Presented frames --------------------------------------------------------------------------
# A game started with the environment present_log_env gives logs each frame it presents to
# PRESENT_LOG, one line per frame: the monotonic time, then the keys its update read down
# (tools/preload/present_times.c). Every wait for the game's progress counts those lines: a busy
# machine makes frames slower, never fewer.

# Generous bounds on a hung game only: a frame under a sanitizer on a loaded machine can take
# seconds, and no check passes by waiting out a limit.
PRESENT_LIMIT=${PRESENT_LIMIT:-60}

# The present-times library: TESSAN_PRESENT_TIMES, else the one built beside the game binary.
present_times_library() {
  local dir
  if [[ -n ${TESSAN_PRESENT_TIMES:-} ]]; then
    echo "$TESSAN_PRESENT_TIMES"
    return
  fi
  for dir in "$(dirname "${GAME:-.}")"{,/..,/../..}; do
    [[ -f $dir/tools/preload/libtessan_present_times.so ]] &&
      { realpath "$dir/tools/preload/libtessan_present_times.so"; return; }
  done
  fail "no present-times library: set TESSAN_PRESENT_TIMES (tools/preload, target tessan_present_times)"
}

# Sets PRESENT_LOG to $1, emptied, and PRESENT_ENV to the NAME=VALUE words that make a game started
# with `env "${PRESENT_ENV[@]}"` log there, on top of any LD_PRELOAD already set. The sanitizers'
# runtimes want to come first in the library list; the order changes nothing they find.
present_log_env() {
  local lib
  lib=$(present_times_library) || exit 1
  PRESENT_LOG=$1
  : >"$PRESENT_LOG"
  PRESENT_ENV=("LD_PRELOAD=${LD_PRELOAD:+$LD_PRELOAD:}$lib" "TESSAN_PRESENT_LOG=$PRESENT_LOG"
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
}

# How many frames the game has presented.
presents() {
  local n=0
  [[ -f ${PRESENT_LOG:-} ]] && n=$(wc -l <"$PRESENT_LOG")
  echo $((n))
}

# The time of presented frame $1 (from 1), in nanoseconds.
present_time() { sed -n "$1{p;q}" "$PRESENT_LOG" | cut -d' ' -f1; }

# Waits until the game has presented $1 frames in all; 1 when it has not within PRESENT_LIMIT
# seconds, or the game (GAME_PID, when set) has ended.
wait_for_presents() {
  local deadline=$((SECONDS + PRESENT_LIMIT))
  until (($(presents) >= $1)); do
    ((SECONDS < deadline)) || return 1
    [[ -z ${GAME_PID:-} ]] || kill -0 "$GAME_PID" 2>/dev/null || return 1
    sleep 0.01
  done
}

# Waits until the game has presented $1 more frames.
wait_for_more_presents() { wait_for_presents $(($(presents) + $1)); }

# Waits until the game has presented a frame at or after the monotonic time $1 (nanoseconds).
wait_for_present_after() {
  local deadline=$((SECONDS + PRESENT_LIMIT)) last
  while :; do
    last=$(tail -n1 "$PRESENT_LOG" 2>/dev/null | cut -d' ' -f1)
    [[ -n $last ]] && ((last >= $1)) && return 0
    ((SECONDS < deadline)) || return 1
    [[ -z ${GAME_PID:-} ]] || kill -0 "$GAME_PID" 2>/dev/null || return 1
    sleep 0.01
  done
}

# Writes a screenshot of window $1 to $2. Retried until PRESENT_LIMIT: on a loaded machine a
# single grab can fail or run out of its call's time while the window is fine.
grab_window() {
  local deadline=$((SECONDS + PRESENT_LIMIT))
  until x_call import -window "$1" "$2" 2>"$2.err"; do
    ((SECONDS < deadline)) || { cat "$2.err" >&2; rm -f "$2.err"; return 1; }
    sleep 0.1
  done
  rm -f "$2.err"
}

# ---- Other waits -------------------------------------------------------------------------------

# Runs a command every 10 ms until it succeeds; 1 when it has not within $1 seconds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.01
  done
}

# Waits up to $2 seconds (PRESENT_LIMIT by default) for an entry at path $1.
wait_for_file() { wait_until "${2:-$PRESENT_LIMIT}" test -e "$1"; }

# Whether process $1 holds an flock on the file $2, as /proc/locks lists it.
holds_flock() {
  local ino
  ino=$(stat -c %i "$2" 2>/dev/null) || return 1
  awk -v pid="$1" -v ino="$ino" '$2 == "FLOCK" && $5 == pid { n = split($6, f, ":"); if (f[n] == ino) found = 1 }
    END { exit !found }' /proc/locks
}

# ---- Ending processes --------------------------------------------------------------------------

# Process $1 and everything below it, parents first.
process_tree() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do process_tree "$child"; done
}

# Ends process $1 and its descendants (a game under strace, the launcher's game): SIGTERM, then
# SIGKILL for whatever still runs after a short grace, as a game waiting for a held disk ignores
# SIGTERM. Reaps $1 when it is this shell's child.
end_process() {
  local pids pid i alive
  [[ -n ${1:-} ]] || return 0
  pids=$(process_tree "$1")
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for i in $(seq 40); do
    alive=""
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=$pid; done
    [[ -n $alive ]] || break
    sleep 0.05
  done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  wait "$1" 2>/dev/null || true
  return 0
}

# Whether the game GAME runs on a raylib of its own (raylib's GLFW), not on SDL: a program that
# links no SDL. Such a program reads its input once a frame, after the frame is presented, and
# its presented-frames log lists raylib's key codes. Anything that is not a program (a launcher
# script) counts as SDL's.
game_on_raylib() {
  if [[ -z ${GAME_ON_RAYLIB:-} ]]; then
    local needed
    GAME_ON_RAYLIB=no
    needed=$(readelf -d "${GAME:-}" 2>/dev/null) && [[ $needed != *libSDL2* ]] && GAME_ON_RAYLIB=yes
  fi
  [[ $GAME_ON_RAYLIB == yes ]]
}

# The code of an xdotool key name as the presented-frames log lists the keys down.
key_code() { if game_on_raylib; then raylib_key "$1"; else scancode "$1"; fi; }

# raylib's key code of an xdotool key name.
raylib_key() {
  case $1 in
  [a-z]) echo $(($(printf '%d' "'$1") - 32)) ;; # KEY_A is 'A'
  [0-9]) echo $(($1 + 48)) ;;
  Return) echo 257 ;;
  Escape) echo 256 ;;
  space) echo 32 ;;
  Right) echo 262 ;;
  Left) echo 263 ;;
  Down) echo 264 ;;
  Up) echo 265 ;;
  *) fail "no raylib key code known for key $1" ;;
  esac
}

# The SDL scancode of an xdotool key name.
scancode() {
  case $1 in
  [a-z]) echo $(($(printf '%d' "'$1") - 97 + 4)) ;;
  [1-9]) echo $(($1 + 29)) ;;
  0) echo 39 ;;
  Return) echo 40 ;;
  Escape) echo 41 ;;
  space) echo 44 ;;
  Right) echo 79 ;;
  Left) echo 80 ;;
  Down) echo 81 ;;
  Up) echo 82 ;;
  *) fail "no scancode known for key $1" ;;
  esac
}

# The first presented frame after frame $1 whose update read key code $2 down ("down") or up
# ("up"); empty when none yet.
frame_with_key() {
  awk -v from="$1" -v sc="$2" -v want="$3" 'NR > from {
      down = 0
      for (i = 2; i <= NF; i++) if ($i == sc) down = 1
      if (down == (want == "down")) { print NR; exit }
    }' "$PRESENT_LOG"
}

# Taps a key and waits until the game's clock has run 0.25 s past the last frame that read it
# down, so the 0.2 s movement cooldown has ended before the next key.
#
# A movement key steps once per frame that reads it down after the cooldown, so it is released as
# soon as any frame after the press is presented: the next frame reads it down, and the release
# reaches the game before the one after that unless the release takes longer than a frame. Held
# until a frame had read it down, the frame after that would read it too, and step again when
# the first took 0.2 s, as frames do under a sanitizer on a busy machine. A press and release that
# one frame read together did nothing (walking reads only whether a key is down), so the tap is
# tried again. Any other key acts on the frame that reads the press, once per press, so it is held
# until a frame has read it down.
# On raylib every key is held until a frame has read it down: raylib takes in the input of a frame
# after presenting it, and keeps only whether a key is down when that input is taken, so a press
# and its release taken in together leave no trace. A key released after a frame showed it down
# is released in a later take than its press.
# The caller's fail() reports a failed X call.
tap() {
  [[ -n ${PRESENT_LOG:-} ]] || fail "tap $1: no presented-frames log; start the game with start_game"
  local sc from mark down last up try
  sc=$(key_code "$1")
  for try in 1 2 3 4 5; do
    from=$(presents)
    x_call xdotool keydown "$1" || fail "xdotool keydown $1 failed"
    if [[ $1 == [wasd] ]] && ! game_on_raylib; then
      presented_since() { (($(presents) > from)); }
    else
      presented_since() { [[ -n $(frame_with_key "$from" "$sc" down) ]]; }
    fi
    if ! wait_until "$PRESENT_LIMIT" presented_since; then
      x_call xdotool keyup "$1"
      fail "no frame read $1 down within $PRESENT_LIMIT s"
    fi
    x_call xdotool keyup "$1" || fail "xdotool keyup $1 failed"
    mark=$(presents)
    up_seen() { up=$(frame_with_key "$mark" "$sc" up); [[ -n $up ]]; }
    wait_until "$PRESENT_LIMIT" up_seen || fail "no frame read $1 up within $PRESENT_LIMIT s"
    down=$(frame_with_key "$from" "$sc" down)
    [[ -n $down && $down -lt $up ]] && break
    down=""
  done
  [[ -n $down ]] || fail "no frame read $1 down in $try taps"
  last=$(awk -v from="$down" -v to="$up" -v sc="$sc" 'NR >= from && NR < to {
      for (i = 2; i <= NF; i++) if ($i == sc) n = NR
    } END { print n }' "$PRESENT_LOG")
  wait_for_present_after $(($(present_time "$last") + 250000000)) ||
    fail "the game's clock did not run 0.25 s after $1 within $PRESENT_LIMIT s"
  # Frames reading the key down over 0.2 s step twice, as they would for a player.
  if (($(present_time "$last") - $(present_time "$down") >= 200000000)); then
    echo "note: $1 was read down by frames $down to $last over 0.2 s or more; a step may have repeated" >&2
  fi
  return 0
}
