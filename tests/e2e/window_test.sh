#!/usr/bin/env bash
# The game's window as raylib opens it: without a display there is no window, one line says why,
# and the game stops at once with a failure status before it touches the world; with one, the
# window can be resized only when the game asked for FLAG_WINDOW_RESIZABLE, and a resized window
# keeps the player in its middle.
# Usage: window_test.sh TESSAN_BINARY RESIZABLE_GAME_BINARY ASSETS_DIR
GAME=$1 RESIZABLE=$2 ASSETS=$3
source "$(dirname "$0")/lib.sh"

new_workdir

# ---- No display ----
# A display number far above any that Xvfb hands out, so no other test's server answers there.
NO_SERVER=:65530
[[ ! -e /tmp/.X11-unix/X${NO_SERVER#:} ]] || fail "a server is listening at $NO_SERVER"

# check_no_display WHAT NOTE ENV_ARGS...: the game started with `env ENV_ARGS` stops within a
# second with status 1 and a single line on stderr naming SDL's reason and NOTE.
check_no_display() {
  local what=$1 note=$2 status=0
  shift 2
  rm -rf "$WORK/data"
  (cd "$WORK" && exec timeout -k 1 1 env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$@" "$GAME" \
    >"$WORK/stdout.txt" 2>"$WORK/stderr.txt") || status=$?
  ((status != 124 && status != 137)) || fail "$what: the game was still running a second after it started"
  [[ $status == 1 ]] || fail "$what: exit status $status, expected 1"
  [[ $(wc -l <"$WORK/stderr.txt") == 1 ]] || fail "$what: expected one line on stderr"
  grep -q "Failed to initialize SDL: x11 not available ($note)" "$WORK/stderr.txt" ||
    fail "$what: the line does not give SDL's reason and '$note'"
  [[ ! -s $WORK/stdout.txt ]] || fail "$what: the game printed: $(cat "$WORK/stdout.txt")"
  [[ -z $(ls -A "$WORK/data/worlds" 2>/dev/null) ]] ||
    fail "$what: files were written under data/worlds: $(cd "$WORK" && find data/worlds)"
  echo "$what: $(cat "$WORK/stderr.txt")"
}
check_no_display "no DISPLAY" "DISPLAY is not set" -u DISPLAY
check_no_display "no X server at DISPLAY" "DISPLAY=$NO_SERVER" DISPLAY=$NO_SERVER

# ---- Size hints, and a resized window ----
start_xvfb

start_game
hints=$(x_call xprop -id "$WID" WM_NORMAL_HINTS) || fail "xprop could not read the size hints"
grep -q "program specified minimum size: 1280 by 720" <<<"$hints" &&
  grep -q "program specified maximum size: 1280 by 720" <<<"$hints" ||
  fail "the window is resizable without FLAG_WINDOW_RESIZABLE: $hints"
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS after Escape"

GAME=$RESIZABLE
start_game
hints=$(x_call xprop -id "$WID" WM_NORMAL_HINTS) || fail "xprop could not read the size hints"
! grep -qE "program specified (minimum|maximum) size" <<<"$hints" ||
  fail "the window with FLAG_WINDOW_RESIZABLE has a fixed size: $hints"

x_call xdotool windowsize "$WID" 800 600 || fail "xdotool could not resize the window"
# The player's blue (0, 82, 172) in the 48-pixel square at the middle of the 800 x 600 window:
# there only when the camera followed the new size.
player_in_middle() {
  convert "$1" -crop 48x48+376+276 +repage -fill black +opaque 'rgb(0,82,172)' \
    -format '%[fx:mean>0]' info: | grep -q 1
}
shot=$WORK/resized.png
# Polled: the new size reaches the game with some frame; each look is a frame or two later.
deadline=$((SECONDS + PRESENT_LIMIT))
until [[ $(window_size "$WID") == "800 600" ]] && screenshot "$shot" && player_in_middle "$shot"; do
  ((SECONDS < deadline)) || fail "$PRESENT_LIMIT s after resizing to 800x600 the window is $(window_size "$WID") and the player is not in its middle"
done
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS after Escape in the resized window"

echo "window: all checks passed"
