#!/usr/bin/env bash
# The game as a player gets it from `cmake --install`: the tree installed into a temporary DESTDIR
# under a prefix with a space in it, the launcher started from an unrelated directory with a
# temporary HOME, the world kept in the player's data directory and nothing left where the
# player happened to be. The menu entry is installed from a tree configured for a scratch prefix
# of its own, since it names the launcher by the prefix chosen at configure time.
# Usage: installed_game_test.sh BUILD_DIR SLOW_DISK_LIBRARY
BUILD=$1 SLOW_DISK=$2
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
  share/man/man6/tessan-world.6.gz share/metainfo/example.tessan.tessan.metainfo.xml; do
  [[ -f $tree/$f ]] || fail "$f was not installed"
done
for f in games/tessan games/tessan-world lib/tessan/tessan; do
  [[ -x $tree/$f ]] || fail "$f is not executable"
done
desktop="$tree/share/applications/tessan.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects tessan.desktop"
metainfo="$tree/share/metainfo/example.tessan.tessan.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >"$WORK/appstream.txt" 2>&1 ||
  fail "appstreamcli rejects the metainfo file: $(cat "$WORK/appstream.txt")"
for part in '<image>' '<description>' '<launchable type="desktop-id">tessan.desktop</launchable>'; do
  grep -qF -- "$part" "$metainfo" || fail "the metainfo file has no $part"
done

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

# ---- The menu entry names this prefix's launcher by its absolute path ----
# A menu has no prefix's games directory on its PATH. The entry's Exec, unquoted as a menu does (it
# has no field codes), is TryExec, the launcher of the prefix installed to, and runs; in a DESTDIR
# tree it names the final place, without DESTDIR.
menu_exec() {
  local exec
  exec=$(sed -n 's/^Exec=//p' "$1")
  [[ $exec =~ ^\"([^\"]*)\"$ ]] && exec=${BASH_REMATCH[1]}
  [[ $exec == "$(sed -n 's/^TryExec=//p' "$1")" ]] || fail "Exec and TryExec differ in $1"
  printf '%s\n' "$exec"
}
menu_entry_row() {
  local prefix="$WORK/scratch prefix" exec
  cmake --install "$BUILD" --prefix "$prefix" >"$WORK/scratch.log" 2>&1 ||
    fail "installing into a scratch prefix failed: $(cat "$WORK/scratch.log")"
  local entry="$prefix/share/applications/tessan.desktop"
  desktop-file-validate "$entry" || fail "desktop-file-validate rejects the scratch prefix's entry"
  exec=$(menu_exec "$entry")
  [[ $exec == "$prefix/games/tessan" ]] || fail "the menu entry runs '$exec', not $prefix/games/tessan"
  [[ -f $exec && -x $exec ]] || fail "the menu entry's $exec is not an executable file"
  run_quietly env -i HOME="$home" PATH=/usr/bin:/bin "$exec" --help
  [[ $STATUS == 0 ]] || fail "the menu entry's command failed with $STATUS: $(cat "$WORK/out.txt")"
  exec=$(menu_exec "$desktop")
  [[ $exec == "/odd prefix/games/tessan" ]] || fail "the DESTDIR tree's menu entry runs '$exec'"
}
menu_entry_row

# ---- Playing: the launcher of the installed tree, started by its path ----
menu_command=("$tree/games/tessan")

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
ln -sfn "$WORK/an old install/share/tessan/assets/tiles.png" "$link"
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

# The help's check command runs as printed, from anywhere, with no games directory on the PATH,
# for a world under HOME and one under an XDG_DATA_HOME with a quote and a space in it.
help_command_row() {
  local command
  run_quietly env "$@" "$tree/games/tessan" --help
  command=$(sed -n '/^Check its files with$/{n;s/^  //;p;}' "$WORK/out.txt")
  [[ -n $command ]] || fail "tessan --help shows no command to check the world: $(cat "$WORK/out.txt")"
  run_quietly env -i PATH=/usr/bin:/bin sh -c "cd / && $command"
  [[ $STATUS == 0 ]] || fail "'$command' as printed by tessan --help gave $STATUS: $(cat "$WORK/out.txt")"
  grep -qx '[0-9]* files read, [0-9]* chunks ok, 0 problems' "$WORK/out.txt" ||
    fail "'$command' did not check the world: $(cat "$WORK/out.txt")"
}
help_command_row -u XDG_DATA_HOME HOME="$home"
quoted_data="$WORK/the player's data"
mkdir -p "$quoted_data/tessan/data/worlds"
cp -r "$world" "$quoted_data/tessan/data/worlds/"
help_command_row HOME="$home" XDG_DATA_HOME="$quoted_data"

# A save held in its flush: the world tool says the game has the world open, and the game's
# temporary is no damage.
check_during_save_row() {
  local hold="$WORK/hold flush" chunks="$world/chunks" _
  # play puts the present-times library after the LD_PRELOAD it is started with.
  LD_PRELOAD="$SLOW_DISK" play -u XDG_DATA_HOME HOME="$home" TESSAN_FSYNC_HOLD="$hold"
  touch "$hold"
  tap space
  for _ in $(seq 600); do
    compgen -G "$chunks/*.tmp-*" >/dev/null && break
    kill -0 "$GAME_PID" 2>/dev/null || fail "the game exited while saving"
    sleep 0.05
  done
  compgen -G "$chunks/*.tmp-*" >/dev/null || fail "no save was held in its flush within 30 s"
  run_quietly "$tree/games/tessan-world" check "$world"
  rm -f "$hold"
  [[ $STATUS == 0 ]] || fail "check during a save gave $STATUS: $(cat "$WORK/out.txt")"
  [[ $(head -n1 "$WORK/out.txt") == "$world is open in a game: "[1-9]*" temporary file"* ]] ||
    fail "check did not say the world is open in a game: $(cat "$WORK/out.txt")"
  quit_game
  [[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS after a held save"
  ! compgen -G "$chunks/*.tmp-*" >/dev/null || fail "a temporary was left after the game saved"
}
check_during_save_row

# The launcher changes only what it made: a player's own atlas file is kept and used.
own_atlas_row() {
  local home4="$WORK/fourth home" own
  own="$home4/.local/share/tessan/assets/tiles.png"
  mkdir -p "$(dirname "$own")"
  echo "my own art" >"$own"
  play -u XDG_DATA_HOME HOME="$home4"
  quit_game
  [[ $GAME_STATUS == 0 ]] || fail "exit status $GAME_STATUS with the player's own atlas"
  [[ ! -L $own && $(cat "$own") == "my own art" ]] || fail "the player's own tiles.png was replaced"
  grep -qF "Failed to load assets/tiles.png" "$WORK/stderr.txt" ||
    fail "the game did not use the player's own tiles.png: $(cat "$WORK/stderr.txt")"
}
own_atlas_row

# A link's target as written, or a file's contents.
entry_text() {
  if [[ -L $1 ]]; then printf 'link to %s\n' "$(readlink "$1")"; else printf 'file %s\n' "$(cat "$1")"; fi
}
# Only a link to an installed atlas is renewed: a link to a picture of the player's, however it
# is written, and a file of theirs stay as they are. The game itself fails at once (no display,
# and a file where its data directory would be); the launcher has done its part by then.
atlas_links_row() {
  local case dir got want installed
  installed=$(readlink -f "$tree/share/tessan/assets/tiles.png")
  for case in "own picture" "own relative link" "old tree" "own file"; do
    dir="$WORK/links home/$case/.local/share/tessan"
    mkdir -p "$dir/assets" "$WORK/links home/$case/My Pictures"
    echo "not a directory" >"$dir/data"
    case $case in
    "own picture") ln -s "$WORK/links home/$case/My Pictures/tiles.png" "$dir/assets/tiles.png" ;;
    "own relative link") ln -s "../my tiles.png" "$dir/assets/tiles.png" ;;
    "old tree") ln -s "$WORK/an old install/share/tessan/assets/tiles.png" "$dir/assets/tiles.png" ;;
    "own file") echo "my own art" >"$dir/assets/tiles.png" ;;
    esac
    want=$(entry_text "$dir/assets/tiles.png")
    [[ $case != "old tree" ]] || want="link to $installed"
    run_quietly env -u XDG_DATA_HOME -u DISPLAY HOME="$WORK/links home/$case" "$tree/games/tessan"
    [[ $STATUS == 1 ]] || fail "$case: the game was expected to fail, gave $STATUS: $(cat "$WORK/out.txt")"
    got=$(entry_text "$dir/assets/tiles.png")
    [[ $got == "$want" ]] || fail "$case: assets/tiles.png became '$got', not '$want'"
  done
}
atlas_links_row

# Never through a symbolic link: a game directory or assets directory that is one stops the start
# with one line, and nothing appears where it points.
symlinked_dirs_row() {
  local case home5 target link_at
  for case in assets game; do
    home5="$WORK/home $case"
    target="$WORK/pictures of $case"
    mkdir -p "$home5/.local/share" "$target"
    if [[ $case == assets ]]; then
      mkdir "$home5/.local/share/tessan"
      link_at="$home5/.local/share/tessan/assets"
    else
      link_at="$home5/.local/share/tessan"
    fi
    ln -s "$target" "$link_at"
    run_quietly env -u XDG_DATA_HOME -u DISPLAY HOME="$home5" "$tree/games/tessan"
    [[ $STATUS == 1 ]] || fail "a symlinked $case directory gave status $STATUS"
    [[ $(wc -l <"$WORK/out.txt") == 1 && $(cat "$WORK/out.txt") == "tessan: $link_at is a symbolic link"* ]] ||
      fail "a symlinked $case directory was not refused in one line: $(cat "$WORK/out.txt")"
    [[ -z $(ls -A "$target") ]] || fail "the launcher wrote through a symlinked $case directory: $(ls -A "$target")"
  done
}
symlinked_dirs_row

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
