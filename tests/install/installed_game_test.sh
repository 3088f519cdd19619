#!/usr/bin/env bash
# The game as a player gets it from `cmake --install`: the tree installed into a temporary DESTDIR
# under a prefix with a space in it, the launcher started from an unrelated directory with a
# temporary HOME, the world kept in the player's data directory and nothing left where the
# player happened to be.
# Usage: installed_game_test.sh BUILD_DIR
BUILD=$1
source "$(dirname "$0")/../e2e/lib.sh"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessan-install-XXXXXX")
DESTDIR="$WORK/dest" cmake --install "$BUILD" --prefix "/odd prefix" >"$WORK/install.log" ||
  fail "cmake --install failed: $(cat "$WORK/install.log")"
tree="$WORK/dest/odd prefix"

# ---- The installed files ----
icons=()
for size in 16 32 48 64 128 256; do icons+=("share/icons/hicolor/${size}x$size/apps/tessan.png"); done
for f in games/tessan games/tessan-world lib/tessan/tessan share/tessan/assets/tiles.png \
  share/applications/tessan.desktop "${icons[@]}" share/man/man6/tessan.6.gz \
  share/man/man6/tessan-world.6.gz; do
  [[ -f $tree/$f ]] || fail "$f was not installed"
done
for f in games/tessan games/tessan-world lib/tessan/tessan; do
  [[ -x $tree/$f ]] || fail "$f is not executable"
done
desktop="$tree/share/applications/tessan.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects tessan.desktop"

# Each manual page renders without a warning and names every option its command's --help offers.
man_text() {
  local text
  text=$(LC_ALL=C MANWIDTH=200 man --warnings -l "$1" 2>"$WORK/man-warnings.txt") || fail "man cannot render $1"
  [[ ! -s $WORK/man-warnings.txt ]] || fail "$1: $(cat "$WORK/man-warnings.txt")"
  printf '%s\n' "$text"
}
options_in() { grep -oE -- '(^|[[ ,])--?[a-z][a-z-]*' | grep -oE -- '--?[a-z][a-z-]*' | sort -u; }
check_man() {
  local page=$1 text option
  shift
  text=$(man_text "$page")
  while read -r option; do
    grep -qF -- "$option" <<<"$text" || fail "$(basename "$page") does not mention $option"
  done < <("$@" | options_in)
}
world_tool="$tree/games/tessan-world"
check_man "$tree/share/man/man6/tessan-world.6.gz" \
  sh -c '"$1" --help && "$1" check --help && "$1" map --help' sh "$world_tool"
check_man "$tree/share/man/man6/tessan.6.gz" env HOME=/nowhere "$tree/games/tessan" --help

# ---- Launcher errors, before any window ----
cwd="$WORK/somewhere else"
mkdir "$cwd"
export PATH="$tree/games:$PATH"
nothing_in_cwd() { [[ -z $(ls -A "$cwd") ]] || fail "$1 wrote into the working directory: $(ls -A "$cwd")"; }
# Runs the launcher in $cwd with its arguments; sets STATUS, leaves its output in $WORK/out.txt.
run_quietly() {
  STATUS=0
  (cd "$cwd" && exec timeout 60 "$@" >"$WORK/out.txt" 2>&1) || STATUS=$?
}

home="$WORK/home of player"
mkdir "$home"
run_quietly env -u XDG_DATA_HOME HOME="$home" tessan --help
[[ $STATUS == 0 ]] || fail "tessan --help exited with $STATUS"
grep -qF "$home/.local/share/tessan/data/worlds/test_world" "$WORK/out.txt" ||
  fail "tessan --help does not say where the world lives: $(cat "$WORK/out.txt")"
[[ -z $(ls -A "$home") ]] || fail "tessan --help created files"

run_quietly env -u XDG_DATA_HOME HOME=relative/home tessan
[[ $STATUS == 1 ]] || fail "a relative HOME without XDG_DATA_HOME gave status $STATUS"
grep -q 'no place' "$WORK/out.txt" || fail "no reason given for refusing a relative HOME: $(cat "$WORK/out.txt")"
run_quietly env HOME="$home" tessan --level 2
[[ $STATUS == 2 ]] || fail "an unknown argument gave status $STATUS"
nothing_in_cwd "a refused start"

# ---- Playing: the launcher as the menu entry starts it ----
# The entry's command, split into words as a menu does; it has no field codes to expand.
read -r -a menu_command < <(sed -n 's/^Exec=//p' "$desktop")
[[ ${menu_command[0]} == tessan ]] || fail "the menu entry runs ${menu_command[*]}, not tessan"

start_xvfb
# Starts the launcher in $cwd with the environment given as NAME=VALUE arguments and waits for
# the game's window and first frames (the launcher passes LD_PRELOAD on to the game).
play() {
  present_log_env "$WORK/presents.txt"
  (cd "$cwd" && exec env "$@" "${PRESENT_ENV[@]}" "${menu_command[@]}" >"$WORK/stdout.txt" \
    2>"$WORK/stderr.txt") &
  GAME_PID=$!
  wait_for_window
}
world_of() { printf '%s\n' "$1/tessan/data/worlds/test_world"; }

# A first start: the world is made under ~/.local/share/tessan.
play -u XDG_DATA_HOME HOME="$home"
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS after Escape"
world=$(world_of "$home/.local/share")
for f in 12_12 0_0; do [[ -f $world/chunks/$f.chunk ]] || fail "$f.chunk was not made in $world"; done
[[ $(cat "$WORK/stdout.txt") == "Data dir: data/worlds/test_world does not exist" ]] ||
  fail "stdout was: $(cat "$WORK/stdout.txt")"
link="$home/.local/share/tessan/assets/tiles.png"
[[ -L $link && $(readlink -f "$link") == $(readlink -f "$tree/share/tessan/assets/tiles.png") ]] ||
  fail "assets/tiles.png is not a link to the installed atlas"
[[ $(stat -c %a "$home/.local/share") == 700 ]] || fail "the data directory made for the player is not private"
nothing_in_cwd "the first start"

# XDG_DATA_HOME, when absolute, takes the world instead of HOME.
home2="$WORK/second home"
xdg="$WORK/xdg data"
mkdir "$home2"
play HOME="$home2" XDG_DATA_HOME="$xdg"
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS with XDG_DATA_HOME set"
[[ -f $(world_of "$xdg")/chunks/12_12.chunk ]] || fail "no world under XDG_DATA_HOME"
[[ ! -e $home2/.local ]] || fail "HOME was written although XDG_DATA_HOME is set"
nothing_in_cwd "a start with XDG_DATA_HOME"

# A relative XDG_DATA_HOME is ignored; the world already under HOME is played again, and an atlas
# link left pointing at an old install is renewed. The launcher is started through a link of the
# player's own, as from ~/bin, and still finds the tree it belongs to.
ln -sfn "$WORK/an old install/tiles.png" "$link"
mkdir "$WORK/my bin"
ln -s "$tree/games/tessan" "$WORK/my bin/tessan"
before=$(cd "$world/chunks" && ls)
play PATH="$WORK/my bin:$PATH" HOME="$home" XDG_DATA_HOME=relative/data
quit_game
[[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS with a relative XDG_DATA_HOME"
[[ ! -s $WORK/stdout.txt ]] || fail "the second start in the same world printed: $(cat "$WORK/stdout.txt")"
[[ $(cd "$world/chunks" && ls) == "$before" ]] || fail "the second start did not reuse the world"
[[ $(readlink -f "$link") == $(readlink -f "$tree/share/tessan/assets/tiles.png") ]] ||
  fail "a stale atlas link was not renewed"
nothing_in_cwd "a start with a relative XDG_DATA_HOME"

# The game's own failure comes back as the launcher's status, and the file in the way survives.
home3="$WORK/third home"
mkdir -p "$home3/.local/share/tessan"
echo "not a directory" >"$home3/.local/share/tessan/data"
run_quietly env -u XDG_DATA_HOME HOME="$home3" "${menu_command[@]}"
[[ $STATUS == 1 ]] || fail "the game's failure came back as status $STATUS, not 1"
grep -q 'World has invalid data_path' "$WORK/out.txt" || fail "output was: $(cat "$WORK/out.txt")"
[[ $(cat "$home3/.local/share/tessan/data") == "not a directory" ]] || fail "the file in the way was changed"
nothing_in_cwd "a failed start"

echo "installed game: all checks passed"
