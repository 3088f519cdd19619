#!/usr/bin/env bash
# Installs the Debian packages the game, its tests and benchmarks need, when any is missing.
# Runs apt-get directly as root, through sudo otherwise.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsdl2-dev libsdl2-image-dev libpng-dev
  googletest libgtest-dev libbenchmark-dev
  clang clang-format libclang-rt-dev
  xvfb libgl1-mesa-dri xdotool x11-utils imagemagick
  dpkg-dev file lintian desktop-file-utils appstream man-db
  strace
  # the genuine raylib 5.0 the test command builds when its source is beside the repository
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxi-dev libgl-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

echo "Installing missing packages: ${missing[*]}"
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
