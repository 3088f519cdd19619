#!/usr/bin/env bash
# Fails when the platform layer's files call each other in a circle: bash call_graph.sh OBJECT...
# A file calls another when it uses a symbol the other defines; tsort refuses a graph with a loop.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for o in "$@"; do
  file=$(basename "$o" .o)
  nm --defined-only --extern-only "$o" | awk -v f="$file" 'NF == 3 { print $3, f }' >>"$work/defined"
  nm --undefined-only "$o" | awk -v f="$file" '{ print $NF, f }' >>"$work/used"
done
sort -u "$work/defined" -o "$work/defined"
sort -u "$work/used" -o "$work/used"
# caller callee, one line per pair of files
join "$work/used" "$work/defined" | awk '$2 != $3 { print $2, $3 }' | sort -u >"$work/calls"
if ! tsort "$work/calls" >/dev/null 2>"$work/loops"; then
  cat "$work/loops" >&2
  echo "The platform's files call each other in a circle; who calls whom:" >&2
  cat "$work/calls" >&2
  exit 1
fi
echo "no circles among $# files; who calls whom:"
cat "$work/calls"
