# What every window test shares: a private X server, a time limit on each call to it, and what to
# print about the game when a check fails.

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

# Waits up to $1 seconds for a visible window titled "Tessan game" while the game (pid $2) runs;
# sets WID, empty when none appeared.
find_window() {
  local deadline=$((SECONDS + $1)) pid=$2
  WID=""
  while ((SECONDS < deadline)); do
    WID=$(x_call xdotool search --onlyvisible --name '^Tessan game$' 2>/dev/null | head -n1 || true)
    [[ -n $WID ]] && return 0
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
}

# "WIDTH HEIGHT" of window $1.
window_size() {
  x_call xwininfo -id "$1" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }'
}

# No window manager here: gives window $1 the keyboard focus, then lets it draw a few frames.
focus_window() {
  x_call xdotool windowfocus --sync "$1" 2>/dev/null || x_call xdotool windowfocus "$1" 2>/dev/null ||
    return 1
  sleep 0.5
}

# Taps a key: held for several frames, so a busy machine still sees it down in some frame, but
# released well before the 0.2 s movement cooldown ends, so a movement key steps exactly once.
# The caller's fail() reports a failed X call.
tap() {
  x_call xdotool keydown "$1" || fail "xdotool keydown $1 failed"
  sleep 0.12
  x_call xdotool keyup "$1" || fail "xdotool keyup $1 failed"
  sleep 0.25
}
