#!/usr/bin/env bash
# The Debian package built from this build tree: what it holds, its control fields, and lintian.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
BUILD=$1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessan-package-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK" >"$WORK/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$WORK/cpack.log")"
debs=("$WORK"/tessan_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made no tessan_*.deb: $(ls "$WORK")"
deb=${debs[0]}

# ---- What it holds ----
dpkg-deb -c "$deb" | awk '{print $6}' >"$WORK/files.txt"
expected=(
  ./usr/games/tessan ./usr/games/tessan-world ./usr/lib/tessan/tessan
  ./usr/share/tessan/assets/tiles.png ./usr/share/applications/tessan.desktop
  ./usr/share/man/man6/tessan.6.gz ./usr/share/man/man6/tessan-world.6.gz
  ./usr/share/metainfo/example.tessan.tessan.metainfo.xml
  ./usr/share/doc/tessan/copyright ./usr/share/doc/tessan/changelog.gz
)
for size in 16 32 48 64 128 256; do expected+=("./usr/share/icons/hicolor/${size}x$size/apps/tessan.png"); done
for f in "${expected[@]}"; do grep -qxF -- "$f" "$WORK/files.txt" || fail "the package lacks $f"; done
outside=$(grep -vE '^\./(usr/.*)?$' "$WORK/files.txt" || true)
[[ -z $outside ]] || fail "the package installs outside /usr: $outside"

# ---- Control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tessan ]] || fail "Package is $(field Package)"
[[ $(field Section) == games ]] || fail "Section is $(field Section)"
[[ $(field Maintainer) == *'<'*'@'*'>' ]] || fail "Maintainer is '$(field Maintainer)'"
# Computed from the binaries: the game needs SDL, the world tool libpng.
for lib in libc6 libsdl2-2.0-0 libpng16-16; do
  [[ $(field Depends) == *"$lib "* ]] || fail "Depends lacks $lib: $(field Depends)"
done
(($(field Description | wc -l) > 2)) || fail "no long description: $(field Description)"

# ---- lintian: no errors and no warnings (its informational notes are printed, not failed on) ----
lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v 'root privileges' >"$WORK/lintian.txt" &&
  status=0 || status=$?
cat "$WORK/lintian.txt"
((status == 0)) || fail "lintian found errors or warnings"

echo "package $(basename "$deb"): all checks passed"
