#!/usr/bin/env bash
# record.sh CRASH_SESSION ASSETS_DIR OUT_DIR SESSION...
# Plays each session in a fresh OUT_DIR/SESSION/root under strace; the log of its file-system
# calls goes to OUT_DIR/SESSION/trace.log, what the game printed to OUT_DIR/SESSION/output.txt. A
# session that starts from a world finds it laid down by `CRASH_SESSION --prepare SESSION`, not
# traced, and copied to OUT_DIR/SESSION/initial for the explorer.
set -euo pipefail
session_bin=$(realpath "$1")
assets=$(realpath "$2")
out=$3
shift 3
mkdir -p "$out"
source "$(dirname "$0")/strace_calls.sh"
for session in "$@"; do
  dir=$out/$session
  rm -rf "$dir"
  mkdir -p "$dir/root"
  ln -s "$assets" "$dir/root/assets"
  (cd "$dir/root" && "$session_bin" --prepare "$session")
  if [[ -e $dir/root/data ]]; then
    mkdir "$dir/initial"
    cp -a "$dir/root/data" "$dir/initial/"
  fi
  status=0
  # LeakSanitizer cannot run under ptrace; the unit tests check the game's code for leaks.
  (cd "$dir/root" && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    strace "${strace_options[@]}" -o ../trace.log "$session_bin" "$session") \
    >"$dir/output.txt" 2>&1 || status=$?
  if ((status != 0)); then
    echo "session $session exited with status $status:" >&2
    cat "$dir/output.txt" >&2
    exit 1
  fi
  echo "$session: $(wc -l <"$dir/trace.log") log lines"
done
