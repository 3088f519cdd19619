#!/usr/bin/env bash
# Runs the whole test suite of a preset ROUNDS times while one busy loop per core competes for the
# CPU, as on a machine that is building something else, and prints each round's failures.
# Usage: bash tools/stress.sh PRESET [ROUNDS] [CTEST_ARGS...]   (the preset must be built)
#   e.g. bash tools/stress.sh tsan 5 -j 6
set -uo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: stress.sh PRESET [ROUNDS] [CTEST_ARGS...]}
rounds=${2:-3}
shift $(($# < 2 ? $# : 2))

# The loops are ended by their process ids on every exit path, Ctrl-C and failure too.
loops=()
end_loops() {
  local pid
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null; done
  loops=()
}
trap end_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  loops+=($!)
done
echo "stress: ${#loops[@]} busy loops, $rounds rounds of ctest --preset $preset $*"

log=$(mktemp -d "${TMPDIR:-/tmp}/tessan-stress-XXXXXX")
failed_rounds=0 failed_tests=0
for round in $(seq "$rounds"); do
  started=$SECONDS
  ctest --preset "$preset" "$@" >"$log/round-$round.txt" 2>&1
  status=$?
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  failures=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\)$/\1/p' "$log/round-$round.txt")
  summary=$(grep -E '^[0-9]+% tests passed' "$log/round-$round.txt")
  echo "round $round: ${summary:-no summary (ctest status $status)}, $((SECONDS - started)) s, load $load"
  if ((status != 0)); then
    failed_rounds=$((failed_rounds + 1))
    failed_tests=$((failed_tests + $(grep -c . <<<"$failures")))
    sed 's/^/  FAILED /' <<<"$failures"
  fi
done
echo "stress: $failed_rounds of $rounds rounds failed, $failed_tests failed tests; logs in $log"
((failed_rounds == 0))
