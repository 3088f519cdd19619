#!/usr/bin/env bash
# Builds everything and runs every test: the optimised build with warnings as errors, then the
# whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer, and once more under
# ThreadSanitizer (the two cannot share a build), which must report nothing. A clang build checks
# the chunk writer's locking at compile time. With a genuine raylib 5.0's source beside the
# repository (../shared/raylib), the optimised build's tests also build it, once, build the game
# against it and run the window tests on that game (tests/raylib).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs=$(nproc)

# Every C and C++ file as .clang-format lays it out; a file off the layout fails here, before the
# builds.
find game platform tests tools bench -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

# Clang's thread-safety analysis, warnings as errors: a shared field of the writer read or written
# without its mutex fails the build, and a file that makes such an access must fail to compile. Its
# writer tests run too; they take seconds.
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs" -R '^robust(_writer_held_saves|_thread_safety|[.]DiskFull)'

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# Fuzz the chunk-file reader for a minute (clang, libFuzzer, ASan, UBSan); fails on any finding.
# Longer runs: tests/fuzz/README.md. The minute runs on one core beside the ThreadSanitizer build
# and tests, which mostly wait for windows and disks; its output follows theirs.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target chunk_file_fuzzer -j "$jobs"
bash tests/fuzz/run.sh build/fuzz/tests/fuzz/chunk_file_fuzzer 60 >build/fuzz/fuzz.log 2>&1 &
fuzz_pid=$!
trap 'kill "$fuzz_pid" 2>/dev/null || true' EXIT

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
cat build/fuzz/fuzz.log
((fuzz_status == 0)) || { echo "the fuzzer failed (status $fuzz_status)" >&2; exit 1; }
