#!/usr/bin/env bash
# Fuzzes the chunk-file reader for a bounded time, starting from the committed seeds.
# Usage: tests/fuzz/run.sh FUZZER_BINARY SECONDS [more libFuzzer flags...]
# Inputs it finds are kept in corpus/ beside the binary, so later runs go on from there; a
# failing input is written beside the binary as crash-* (or leak-*, timeout-*).
set -euo pipefail
fuzzer=$(realpath "$1") seconds=$2
shift 2
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
out=$(dirname "$fuzzer")
mkdir -p "$out/corpus"
# Every save ends in fdatasync: a RAM-backed world directory runs several times faster.
[[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm
# The game's damaged-file lines would drown the output; libFuzzer keeps its own and the
# sanitizers' reports.
exec "$fuzzer" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 \
  -artifact_prefix="$out/" "$@" "$out/corpus" "$seeds"
