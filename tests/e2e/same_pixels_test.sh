#!/usr/bin/env bash
# The same pixels on both of SDL's renderers, and a picture that survives an expose: the real game
# played on the software renderer, which keeps the last frame drawn while nothing changes, and on
# OpenGL, which draws every frame, through the same keys from a fresh world each. Screenshots at
# the start, after walking and after a sequence of actions must match pixel for pixel between the
# two, and on each the window unmapped and mapped again (the X server then has none of its pixels)
# must show the same picture once the game has presented a few frames.
# Usage: same_pixels_test.sh TESSAN_BINARY ASSETS_DIR
GAME=$1 ASSETS=$2
source "$(dirname "$0")/lib.sh"

SHOTS=$(mktemp -d "${TMPDIR:-/tmp}/tessan-same-pixels-XXXXXX")
trap 'cleanup; rm -rf "$SHOTS"' EXIT

# The FPS counter may read otherwise in one run than in the other on a busy machine: painted out.
shot() {
  screenshot "$SHOTS/raw.png" 3
  convert "$SHOTS/raw.png" -fill black -draw "rectangle 0,0 129,24" "$SHOTS/$1.png"
}

# How many pixels of two screenshots differ at all.
differing() { compare -metric AE "$SHOTS/$1.png" "$SHOTS/$2.png" null: 2>&1 || true; }

start_xvfb
for renderer in software opengl; do
  new_workdir
  export SDL_RENDER_DRIVER=$renderer
  start_game
  shot "$renderer-start"
  for key in d d d s; do tap "$key"; done
  shot "$renderer-walked"
  # A tree planted, stepped away from and collected, then another mode.
  for key in space s 1 Up 3; do tap "$key"; done
  shot "$renderer-acted"
  x_call xdotool windowunmap --sync "$WID" || fail "xdotool could not unmap the window"
  x_call xdotool windowmap --sync "$WID" || fail "xdotool could not map the window"
  shot "$renderer-exposed"
  quit_game
  [[ $GAME_STATUS == 0 ]] || fail "$renderer: exit status $GAME_STATUS"
  grep -q "Collected Tree" "$WORK/stdout.txt" || fail "$renderer: the planted tree was not collected"
  n=$(differing "$renderer-acted" "$renderer-exposed")
  [[ $n == 0 ]] || fail "$renderer: $n pixels differ after the window was mapped again"
  rm -rf "$WORK"
  WORK=""
done
for state in start walked acted; do
  n=$(differing "software-$state" "opengl-$state")
  [[ $n == 0 ]] || fail "$state: $n pixels differ between the software renderer and OpenGL"
done
echo "same pixels: all checks passed"
