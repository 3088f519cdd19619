#!/usr/bin/env bash
# TESSAN_USE_RAYLIB against an installed raylib: the genuine raylib 5.0 (built by
# build_on_genuine.sh, with the game built against it in GAME_DIR), or without one a stand-in
# (standin/: the game's own platform layer as a static libraylib). raylib 5.0 as raylib's CMake
# installs it, whose package files say 4.5.0, is taken by the version in raylib.h, builds, and
# passes every test that needs no window; other 5.x headers are taken, 4.5 and 6.0 refused (copies
# of the same raylib with raylib.h's version changed); a raylib without package files is found by
# its header and library.
# Usage: raylib_option_test.sh SOURCE_DIR WORK_DIR [RAYLIB_PREFIX GAME_DIR]
set -euo pipefail
SRC=$1 WORK=$2 GENUINE=${3:-} GAME_DIR=${4:-}
JOBS=$(($(nproc) < 8 ? $(nproc) : 8)) # its builds are most of the test's time

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Runs a command with its output in $WORK/$1.log, shown when it fails.
logged() {
  local log=$WORK/$1.log
  shift
  "$@" >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    return 1
  }
}

rm -rf "$WORK"
mkdir -p "$WORK"

# ---- The raylib, as installed: $WORK/raylib ----
if [[ -n $GENUINE ]]; then
  cp -r "$GENUINE" "$WORK/raylib"
  what="the genuine raylib 5.0"
else
  logged standin cmake -S "$SRC/tests/raylib/standin" -B "$WORK/standin-build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo || fail "the stand-in did not configure"
  logged standin-build cmake --build "$WORK/standin-build" -j "$JOBS" || fail "the stand-in did not build"
  logged standin-install cmake --install "$WORK/standin-build" --prefix "$WORK/raylib" ||
    fail "the stand-in did not install"
  what="a stand-in for raylib 5.0"
fi
echo "against $what"

# copy NAME VERSION [no-package]: a copy of the raylib at $WORK/NAME whose raylib.h says VERSION
# (MAJOR.MINOR), optionally without its package files.
copy() {
  local dir=$WORK/$1 major=${2%.*} minor=${2#*.}
  cp -r "$WORK/raylib" "$dir"
  sed -i -E "s/^(#define RAYLIB_VERSION_MAJOR) [0-9]+/\1 $major/; s/^(#define RAYLIB_VERSION_MINOR) [0-9]+/\1 $minor/" \
    "$dir/include/raylib.h"
  grep -q "^#define RAYLIB_VERSION_MAJOR $major\$" "$dir/include/raylib.h" || fail "raylib.h has no version to change"
  if [[ ${3:-} == no-package ]]; then rm -r "$dir/lib/cmake"; fi
}

# Whether $WORK/NAME.log says TEXT, across CMake's line wrapping.
log_says() { tr -s ' \n' '  ' <"$WORK/$1.log" | grep -qF -- "$2"; }

# configure NAME [cmake args...]: the game against the raylib $WORK/NAME, in $WORK/NAME-build.
configure() {
  local name=$1
  shift
  cmake -S "$SRC" -B "$WORK/$name-build" -DTESSAN_USE_RAYLIB=ON -DCMAKE_PREFIX_PATH="$WORK/$name" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAN_WERROR=ON "$@" >"$WORK/$name.log" 2>&1
}

# ---- raylib 5.0 from raylib's CMake: the whole build and its tests ----
grep -qE "set\(PACKAGE_VERSION \"?4\.5\.0\"?\)" "$WORK/raylib/lib/cmake/raylib/raylib-config-version.cmake" ||
  fail "the package files of $what do not say 4.5.0"
if [[ -n $GAME_DIR ]]; then
  # Built by build_on_genuine.sh, against the prefix itself.
  build=$GAME_DIR config_log=$GAME_DIR.log prefix_name=$(basename "$GENUINE")
else
  copy raylib-5.0 5.0
  configure raylib-5.0 || { tail -n 40 "$WORK/raylib-5.0.log" >&2; fail "raylib 5.0 with package version 4.5.0 was refused"; }
  logged raylib-5.0-build cmake --build "$WORK/raylib-5.0-build" -j "$JOBS" ||
    fail "the game and its tests did not build against raylib 5.0"
  build=$WORK/raylib-5.0-build config_log=$WORK/raylib-5.0.log prefix_name=raylib-5.0
fi
grep -q "raylib 5.0 (.*$prefix_name/include/raylib.h)" "$config_log" ||
  fail "configure did not report raylib 5.0 from the raylib.h of $what"
[[ -x $build/tessan ]] || fail "no tessan binary"
if [[ -n $GENUINE ]]; then
  # raylib's own platform is in the game, and no SDL: it is not the stand-in.
  symbols=$(nm "$build/tessan") needed=$(readelf -d "$build/tessan")
  grep -q ' T glfwInit$' <<<"$symbols" || fail "the game built against $what has no GLFW in it"
  [[ $needed != *libSDL2* ]] || fail "the game built against $what links SDL"
fi
logged raylib-5.0-test ctest --test-dir "$build" -j "$JOBS" --output-on-failure ||
  fail "tests failed against raylib 5.0"
summary=$(grep -E "tests passed" "$WORK/raylib-5.0-test.log")
echo "raylib 5.0: $summary"
# The world's and tessan-world's tests are all there; none of the scripted platform's.
for t in ChunkFile WorldTable tool. robust_crash_after_sigkill fuzz_chunk_file_corpus; do
  grep -q "$t" "$WORK/raylib-5.0-test.log" || fail "no $t test ran against raylib 5.0"
done
! grep -qE "platform\.|e2e_|PlayerMovement|robust_bad_input" "$WORK/raylib-5.0-test.log" ||
  fail "a test that needs the scripted platform or a window ran against raylib"

# ---- Which raylib.h versions are taken ----
# Rows: version | taken?
while read -r version taken; do
  copy "raylib-$version" "$version"
  if configure "raylib-$version"; then
    [[ $taken == yes ]] || fail "raylib $version was taken"
    grep -q "raylib $version (" "$WORK/raylib-$version.log" || fail "configure did not report raylib $version"
  else
    [[ $taken == no ]] || { tail -n 20 "$WORK/raylib-$version.log" >&2; fail "raylib $version was refused"; }
    log_says "raylib-$version" "is raylib $version; the game needs raylib 5.x" ||
      fail "refusing raylib $version did not say why"
  fi
  echo "raylib $version: taken=$taken as expected"
done <<'EOF'
5.1 yes
4.5 no
6.0 no
EOF

# ---- A raylib without package files (raylib's Makefile): found by its header and library ----
# The genuine one needs no more than the build adds (its GLFW loads X11 and OpenGL at run time);
# the stand-in is SDL2.
copy raylib-plain 5.0 no-package
extra=()
[[ -n $GENUINE ]] || extra=(-DTESSAN_RAYLIB_EXTRA_LIBS="SDL2;SDL2_image")
configure raylib-plain "${extra[@]}" ||
  { tail -n 40 "$WORK/raylib-plain.log" >&2; fail "raylib without package files was not found"; }
logged raylib-plain-build cmake --build "$WORK/raylib-plain-build" --target tessan -j "$JOBS" ||
  fail "the game did not build against raylib without package files"
echo "raylib without package files: found, the game builds"

echo "raylib option: all checks passed against $what"
