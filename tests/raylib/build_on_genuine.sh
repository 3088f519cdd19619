#!/usr/bin/env bash
# Builds the genuine raylib 5.0 from RAYLIB_SOURCE (its source archive and build.sh) into PREFIX,
# once: a prefix built from the same archive and script is kept. Then configures and builds the
# game and its tests against it in GAME_DIR, the build the raylib window tests and raylib_option
# use; its configure output is GAME_DIR.log.
# Usage: build_on_genuine.sh RAYLIB_SOURCE PREFIX SOURCE_DIR GAME_DIR
set -euo pipefail
RAYLIB_SOURCE=$1 PREFIX=$2 SRC=$3 GAME_DIR=$4
JOBS=$(($(nproc) < 8 ? $(nproc) : 8))

# Runs a command with its output in the file $1, whose end is shown when it fails.
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    return 1
  }
}

# What the prefix was built from: a new archive or script builds it again.
made_from=$(cat "$RAYLIB_SOURCE"/raylib-5.0-src.tar.gz "$RAYLIB_SOURCE"/build.sh | sha256sum | cut -d' ' -f1)
if [[ $(cat "$PREFIX/made-from" 2>/dev/null) != "$made_from" ]]; then
  rm -rf "$PREFIX"
  mkdir -p "$(dirname "$PREFIX")"
  start=$SECONDS
  logged "$PREFIX.log" sh "$RAYLIB_SOURCE/build.sh" "$PREFIX" "$JOBS" ||
    { echo "FAIL: the genuine raylib did not build" >&2; exit 1; }
  echo "$made_from" >"$PREFIX/made-from"
  echo "genuine raylib 5.0 built into $PREFIX in $((SECONDS - start)) s"
else
  echo "genuine raylib 5.0 already built in $PREFIX"
fi

start=$SECONDS
logged "$GAME_DIR.log" cmake -S "$SRC" -B "$GAME_DIR" -DTESSAN_USE_RAYLIB=ON -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAN_WERROR=ON -DTESSAN_BENCH=OFF ||
  { echo "FAIL: the game did not configure against the genuine raylib" >&2; exit 1; }
logged "$GAME_DIR-build.log" cmake --build "$GAME_DIR" -j "$JOBS" ||
  { echo "FAIL: the game and its tests did not build against the genuine raylib" >&2; exit 1; }
[[ -x $GAME_DIR/tessan ]] || { echo "FAIL: no tessan binary in $GAME_DIR" >&2; exit 1; }
echo "the game built against it in $GAME_DIR in $((SECONDS - start)) s"
