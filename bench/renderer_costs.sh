#!/usr/bin/env bash
# What the renderer the game chooses at start costs, against the game with SDL's OpenGL renderer
# forced (SDL_RENDER_DRIVER=opengl: Mesa's llvmpipe without a GPU), taking turns in one run: the
# first frame on screen after exec, resident memory and threads 3 s after exec, whether any
# OpenGL library is mapped, and CPU at the 60 FPS cap. The real game under Xvfb, standing at the
# start. Prints its figures like the benchmark programs, and exits 1 on a miss.
# Usage: renderer_costs.sh TESSAN_BINARY ASSETS_DIR PRESENT_TIMES_LIBRARY EXEC_CLOCK [ROUNDS]
GAME=$1 ASSETS=$2 PRESENT_TIMES=$3 EXEC_CLOCK=$4 ROUNDS=${5:-3}
source "$(dirname "$0")/../tests/e2e/lib.sh"
export TESSAN_PRESENT_TIMES=$PRESENT_TIMES SDL_VIDEODRIVER=x11

CPU_SPELL_S=5 # CPU is counted over this long, from 3 s after exec on
TICKS=$(getconf CLK_TCK)
# Mapped files of an OpenGL driver: the dispatch libraries, Mesa's drivers and their compiler.
GL_FILES='/lib(GL|GLX|GLdispatch|EGL|GLESv2|gallium|LLVM)[-.]|_dri\.so'

# The process's user and system CPU ticks, every thread, and the waited-for children's.
cpu_ticks() { awk '{ print $14 + $15, $16 + $17 }' "/proc/$1/stat"; }

# One run of the game; appends "path first_frame_ms rss_kb threads gl_maps cores probe_ms" to
# $WORK_ROWS. $1: "chosen" (no SDL_RENDER_DRIVER) or "opengl".
run_once() {
  local path=$1 exec_ns first_ns at3 own0 own1 kids wall0 wall1
  new_workdir
  present_log_env "$WORK/presents.txt"
  local env=("${PRESENT_ENV[@]}")
  [[ $path == opengl ]] && env+=(SDL_RENDER_DRIVER=opengl)
  (cd "$WORK" && unset SDL_RENDER_DRIVER &&
    exec env "${env[@]}" "$EXEC_CLOCK" "$WORK/exec.txt" "$GAME" >"$WORK/stdout.txt" 2>"$WORK/stderr.txt") &
  GAME_PID=$!
  wait_for_window
  exec_ns=$(cat "$WORK/exec.txt")
  first_ns=$(present_time 1)
  wait_for_present_after $((exec_ns + 3000000000)) || fail "no frame 3 s after exec"
  at3=("$(awk '/^VmRSS:/ { print $2 }' "/proc/$GAME_PID/status")"
    "$(ls "/proc/$GAME_PID/task" | wc -l)"
    "$(grep -cE "$GL_FILES" "/proc/$GAME_PID/maps" || true)")
  read -r own0 kids < <(cpu_ticks "$GAME_PID")
  wall0=$EPOCHREALTIME
  sleep "$CPU_SPELL_S"
  read -r own1 _ < <(cpu_ticks "$GAME_PID")
  wall1=$EPOCHREALTIME
  quit_game
  [[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS"
  echo "$path $(((first_ns - exec_ns) / 1000000)) ${at3[*]}" \
    "$(awk -v t="$TICKS" -v c=$((own1 - own0)) -v a="$wall0" -v b="$wall1" 'BEGIN { printf "%.3f", c / t / (b - a) }')" \
    "$((kids * 1000 / TICKS))" >>"$WORK_ROWS"
  grep -v '^Data dir:' "$WORK/stderr.txt" >&2 || true
  rm -rf "$WORK"
  WORK=""
}

start_xvfb
WORK_ROWS=$(mktemp "${TMPDIR:-/tmp}/tessan-renderer-costs-XXXXXX")
trap 'cleanup; rm -f "$WORK_ROWS"' EXIT
for round in $(seq "$ROUNDS"); do
  # Taking turns, each path first in every other round, so drift on the machine falls on both.
  if ((round % 2)); then order=(chosen opengl); else order=(opengl chosen); fi
  for path in "${order[@]}"; do run_once "$path"; done
done
loadavg=$(cut -d' ' -f1 /proc/loadavg)

awk -v rounds="$ROUNDS" -v loadavg="$loadavg" '
  { first[$1] = first[$1] " " $2; rss[$1] = rss[$1] " " $3; threads[$1] = threads[$1] " " $4
    gl[$1] = gl[$1] " " $5; cores[$1] = cores[$1] " " $6; probe[$1] = probe[$1] " " $7 }
  # The median of a list of numbers.
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function most(list,   v, n, i, m) { n = split(list, v, " "); m = v[1]; for (i = 2; i <= n; i++) if (v[i] + 0 > m + 0) m = v[i]; return m }
  function row(fig, what, measured, unit, budget, ok) {
    printf "%-4s %-56s %9s %-5s %16s  %s\n", fig, what, measured, unit, budget, ok ? "PASS" : "MISS"
    if (!ok) missed = 1
  }
  END {
    printf "\nRenderer figures (the real game under Xvfb, the path it chooses against OpenGL forced, %d turns each, load average %s)\n", rounds, loadavg
    printf "%-4s %-56s %15s %16s  %s\n", "fig", "what", "measured", "budget", "result"
    c = median(cores["chosen"]); g = median(cores["opengl"])
    row("13a", sprintf("CPU at the cap, cores (OpenGL forced %.3f): %.2fx", g, c / g), sprintf("%.3f", c), "", "<= 0.5x OpenGL", c <= 0.5 * g)
    r = most(rss["chosen"]) / 1024
    row("13b", sprintf("resident 3 s after exec, most (OpenGL %.1f MB)", median(rss["opengl"]) / 1024), sprintf("%.1f", r), "MB", "<= 30 MB", r <= 30)
    f = median(first["chosen"]); o = median(first["opengl"])
    row("13c", sprintf("first frame on screen after exec (OpenGL forced %d ms)", o), f, "ms", "<= OpenGL", f <= o)
    m = most(gl["chosen"])
    row("13d", sprintf("OpenGL files mapped 3 s after exec (OpenGL %d)", median(gl["opengl"])), m, "", "0", m == 0)
    printf "     threads 3 s after exec: chosen%s, OpenGL%s\n", threads["chosen"], threads["opengl"]
    printf "     each run, chosen: cores%s, first frame%s ms, resident%s kB, the probe child%s ms CPU\n", cores["chosen"], first["chosen"], rss["chosen"], probe["chosen"]
    printf "     each run, OpenGL: cores%s, first frame%s ms, resident%s kB\n", cores["opengl"], first["opengl"], rss["opengl"]
    exit missed
  }' "$WORK_ROWS"
