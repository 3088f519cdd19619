#!/usr/bin/env bash
# Runs a command in a private X server on SDL's OpenGL renderer (Mesa's software rasteriser when
# there is no GPU): bash with_gl.sh COMMAND [ARGS...]
set -uo pipefail
source "$(dirname "$0")/xvfb.sh"
# The X server goes on every exit path, an interrupted run too.
trap 'end_process "${XVFB_PID:-}"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start_xvfb
SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=opengl "$@"
