#!/usr/bin/env bash
# The full crash-state exploration: builds the optimised test build, records every session under
# strace (the scripted ones and one of the real binary under Xvfb) and explores each with a large
# budget. Extra arguments go to crash_explore (e.g. --seed 7 or --exhaustive 65536 --samples 1024).
# Fails on any violation of the game's own protocol, and when a broken protocol shows none.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" --target tessan crash_session crash_explore tessan-world
bin=build/ci/tests/crash_states
sessions=(startup walk plant_collect disk_full close_pending short_chunk long_chunk odd_lock)
bash tests/crash_states/record.sh "$bin/crash_session" assets "$bin/traces" "${sessions[@]}"
bash tests/crash_states/record_window.sh build/ci/tessan assets "$bin/traces"
sessions+=(window)
"$bin/crash_explore" explore --tool build/ci/tools/world/tessan-world --exhaustive 4096 --samples 128 --jobs 6 \
  --expect-clean --expect-broken "$@" "${sessions[@]/#/$bin/traces/}"
