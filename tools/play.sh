#!/usr/bin/env bash
# Builds the game and runs it from the repository root, where assets/ and data/ live.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tessan -j "$(nproc)"
exec ./build/release/tessan
