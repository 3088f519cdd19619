# Starts a private X server and exports DISPLAY and XVFB_PID; the caller kills XVFB_PID when done.
# Xvfb picks a free display itself and reports it, so tests running side by side never race for
# one.
start_xvfb() {
  local fifo n=""
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/tessan-xvfb-XXXXXX")
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  read -r -t 20 n <"$fifo"
  rm -f "$fifo"
  [[ -n $n ]] || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$n"
}
