#!/usr/bin/env bash
# The game against the same game built on raylib 5.0 (-DTESSAN_USE_RAYLIB=ON), side by side in one
# run, each in an X server of its own (Xvfb): the CPU of the program and its X server together at
# the 60 FPS cap, standing at the start and walking with D held, and the game's presents a second;
# resident memory; and the pixels of the software renderer, of OpenGL and of raylib at the start,
# after walking and after a sequence of actions. Prints its figures like the benchmark programs,
# and exits 1 on a miss.
# Usage: raylib_side_by_side.sh TESSAN_BINARY RAYLIB_TESSAN_BINARY ASSETS_DIR PRESENT_TIMES_LIBRARY
#        [ROUNDS]
GAME_BINARY=$1 RAYLIB_BINARY=$2 ASSETS=$3 PRESENT_TIMES=$4 ROUNDS=${5:-3}
source "$(dirname "$0")/../tests/e2e/lib.sh"
export TESSAN_PRESENT_TIMES=$PRESENT_TIMES SDL_VIDEODRIVER=x11

SETTLE_S=3 # from the first frame: the chunks load, the caches warm up
SPELL_S=10 # CPU is counted over this long
SHOTS=$(mktemp -d "${TMPDIR:-/tmp}/tessan-side-by-side-XXXXXX")
ROWS=$SHOTS/rows
trap 'cleanup; rm -rf "$SHOTS"' EXIT

# Run time in nanoseconds of every thread of process $1 so far (the kernel's schedstat): finer
# than the tick counts of /proc/PID/stat for a process that runs a fraction of a millisecond a
# frame.
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

# Starts program $1 ("game": the SDL build on the renderer it chooses; "raylib") in $WORK, with
# its presents logged when it is the game, and waits for its window to show frames.
start_program() {
  if [[ $1 == game ]]; then
    GAME=$GAME_BINARY
    start_game
    return
  fi
  GAME=$RAYLIB_BINARY
  PRESENT_LOG=""
  (cd "$WORK" && exec "$GAME" >"$WORK/stdout.txt" 2>"$WORK/stderr.txt") &
  GAME_PID=$!
  find_window "$PRESENT_LIMIT" "$GAME_PID"
  [[ -n $WID ]] || fail "raylib: no window appeared"
  wait_until "$PRESENT_LIMIT" focus_once "$WID" || fail "raylib: could not focus its window"
  # raylib presents with glXSwapBuffers, which no preload library sees: its window is waited for
  # until it shows the status line, in its red.
  status_shown() {
    x_call import -window "$WID" "$SHOTS/probe.png" 2>/dev/null &&
      convert "$SHOTS/probe.png" -crop 400x20+5+25 +repage -fill black +opaque 'rgb(230,41,55)' \
        -format '%[fx:mean>0]' info: | grep -q 1
  }
  wait_until "$PRESENT_LIMIT" status_shown || fail "raylib: no status line drawn"
}

# One spell of program $1 in scene $2 (standing, walking); appends
# "program scene cores presents_per_s rss_kb" to $ROWS.
measure() {
  local program=$1 scene=$2 p0 p1 g0 g1 x0 x1 t0 t1 rss
  new_workdir
  start_program "$program"
  sleep "$SETTLE_S"
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$GAME_PID/status")
  [[ $scene == walking ]] && { x_call xdotool keydown d || fail "xdotool keydown d failed"; }
  p0=$(presents) g0=$(run_ns "$GAME_PID") x0=$(run_ns "$XVFB_PID") t0=$EPOCHREALTIME
  sleep "$SPELL_S"
  p1=$(presents) g1=$(run_ns "$GAME_PID") x1=$(run_ns "$XVFB_PID") t1=$EPOCHREALTIME
  [[ $scene == walking ]] && { x_call xdotool keyup d || fail "xdotool keyup d failed"; }
  quit_game
  [[ $GAME_STATUS == 0 ]] || fail "$program: exit status $GAME_STATUS"
  awk -v p="$program" -v s="$scene" -v g=$((g1 - g0)) -v x=$((x1 - x0)) -v n=$((p1 - p0)) \
    -v a="$t0" -v b="$t1" -v r="$rss" \
    'BEGIN { w = b - a; printf "%s %s %.5f %.2f %d\n", p, s, (g + x) / 1e9 / w, n / w, r }' >>"$ROWS"
  rm -rf "$WORK"
  WORK=""
}

# ---- Pixels ------------------------------------------------------------------------------------

# A key as a player presses it: through the presented frames for the game (tap, lib.sh); for
# raylib, which logs none, held for a tenth of a second, shorter than the 0.2 s between steps,
# then 0.35 s of quiet, past it.
press() {
  if [[ $1 == raylib ]]; then
    x_call xdotool keydown "$2" && sleep 0.1 && x_call xdotool keyup "$2" && sleep 0.35 ||
      fail "xdotool could not press $2"
  else
    tap "$2"
  fi
}

# A screenshot of the window as it stays: taken again until two in a row are the same.
settled_shot() {
  local out=$1 try
  grab_window "$WID" "$out" || fail "no screenshot"
  for try in $(seq 20); do
    grab_window "$WID" "$SHOTS/again.png" || fail "no screenshot"
    compare -metric AE "$out" "$SHOTS/again.png" null: 2>/dev/null && return 0
    mv "$SHOTS/again.png" "$out"
  done
  fail "the window did not settle"
}

# Screenshots of program $1 on renderer $2 (chosen, opengl; raylib draws with its own) at the
# start, after walking and after actions: $SHOTS/$1-$2-{start,walked,acted}.png.
shots_of() {
  local program=$1 renderer=$2 name=$1-$2 key
  new_workdir
  if [[ $renderer == opengl ]]; then export SDL_RENDER_DRIVER=opengl; else unset SDL_RENDER_DRIVER; fi
  start_program "$program"
  [[ $program == game ]] && wait_for_more_presents 3
  settled_shot "$SHOTS/$name-start.png"
  for key in d d d s; do press "$program" "$key"; done
  settled_shot "$SHOTS/$name-walked.png"
  # A tree planted, stepped away from and collected, then another mode.
  for key in space s 1 Up 3; do press "$program" "$key"; done
  settled_shot "$SHOTS/$name-acted.png"
  quit_game
  unset SDL_RENDER_DRIVER
  rm -rf "$WORK"
  WORK=""
}

# White where either screenshot shows a pixel of text (the FPS counter's green, the status
# line's red): the platform's font is its own, not raylib's, so glyphs differ in shape there.
text_mask() {
  local f
  for f in "$1" "$2"; do
    convert "$f" -alpha off -fill white -opaque 'rgb(0,158,47)' -opaque 'rgb(230,41,55)' \
      -fill black +opaque white "$f.mask.png"
  done
  convert "$1.mask.png" "$2.mask.png" -compose lighten -composite "$3"
}

# "all outside_text within_one_level" pixel counts that differ between two screenshots.
differing() {
  local a=$1 b=$2 f all outside within
  all=$(compare -metric AE "$a" "$b" null: 2>&1 || true)
  text_mask "$a" "$b" "$SHOTS/mask.png"
  for f in "$a" "$b"; do
    convert "$f" -alpha off \( "$SHOTS/mask.png" -negate \) -compose multiply -composite "$f.notext.png"
  done
  outside=$(compare -metric AE "$a.notext.png" "$b.notext.png" null: 2>&1 || true)
  within=$(compare -metric AE -fuzz 0.5% "$a.notext.png" "$b.notext.png" null: 2>&1 || true)
  echo "$all $outside $within"
}

# ---- The runs ----------------------------------------------------------------------------------

start_xvfb
: >"$ROWS"
for round in $(seq "$ROUNDS"); do
  # Taking turns, each program first in every other round, so drift on the machine falls on both.
  if ((round % 2)); then order=(game raylib); else order=(raylib game); fi
  for scene in standing walking; do
    for program in "${order[@]}"; do measure "$program" "$scene"; done
  done
done
shots_of game chosen
shots_of game opengl
shots_of raylib chosen
pixel_rows=""
for state in start walked acted; do
  for pair in "game-chosen raylib-chosen" "game-opengl raylib-chosen" "game-chosen game-opengl"; do
    read -r a b <<<"$pair"
    pixel_rows+="$state $a $b $(differing "$SHOTS/$a-$state.png" "$SHOTS/$b-$state.png")"$'\n'
  done
done
loadavg=$(cut -d' ' -f1 /proc/loadavg)

{
  cat "$ROWS"
  printf '%s' "$pixel_rows" | awk 'NF { print "pixels", $0 }'
} | awk -v rounds="$ROUNDS" -v loadavg="$loadavg" '
  $1 == "pixels" { px[++npx] = $0; next }
  { cores[$1 " " $2] = cores[$1 " " $2] " " $3; fps[$1 " " $2] = fps[$1 " " $2] " " $4
    rss[$1] = rss[$1] " " $5 }
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function most(list,   v, n, i, m) { n = split(list, v, " "); m = v[1]; for (i = 2; i <= n; i++) if (v[i] + 0 > m + 0) m = v[i]; return m }
  function least(list,   v, n, i, m) { n = split(list, v, " "); m = v[1]; for (i = 2; i <= n; i++) if (v[i] + 0 < m + 0) m = v[i]; return m }
  function row(fig, what, measured, budget, ok) {
    printf "%-4s %-66s %12s %14s  %s\n", fig, what, measured, budget, ok ? "PASS" : "MISS"
    if (!ok) missed = 1
  }
  END {
    printf "\nSide-by-side figures (the game and raylib 5.0 under Xvfb, each program with its own X server, %d turns each, load average %s)\n", rounds, loadavg
    printf "%-4s %-66s %12s %14s  %s\n", "fig", "what", "measured", "budget", "result"
    split("standing walking", scenes, " ")
    split("0.04 0.06", budgets, " ")
    for (i = 1; i <= 2; i++) {
      s = scenes[i]
      g = median(cores["game " s]); r = median(cores["raylib " s])
      row("14" substr("ab", i, 1), sprintf("CPU of program + X server, %s: %.4f against raylib %.3f cores", s, g, r),
          sprintf("%.4fx", g / r), "<= " budgets[i] "x", g <= budgets[i] * r)
      f = least(fps["game " s])
      row("14" substr("cd", i, 1), sprintf("the game'"'"'s presents a second, %s (fewest of the turns)", s),
          sprintf("%.2f", f), ">= 59.5", f >= 59.5)
    }
    m = most(rss["game"]) / 1024; q = median(rss["raylib"]) / 1024
    row("14e", sprintf("resident memory 3 s after the first frame: %.1f MB against raylib %.1f MB", m, q),
        sprintf("%.3fx", m / q), "<= 0.3x", m <= 0.3 * q)
    for (i = 1; i <= npx; i++) {
      split(px[i], d, " ")
      # d: "pixels", the state, the two screenshots, then the pixels apart in all, outside the
      # text, and outside the text by more than a level
      row("14f", sprintf("pixels apart, %s: %s / %s (all: %d; outside text, a level: %d)", d[2], d[3], d[4], d[5], d[6] - d[7]),
          d[6] " px", "0 outside text", d[6] == 0)
    }
    printf "     each turn, cores (program + X server):\n"
    for (k in cores) printf "       %-16s%s\n", k, cores[k]
    printf "     each turn, the game'"'"'s presents a second: standing%s, walking%s\n", fps["game standing"], fps["game walking"]
    exit missed
  }'
