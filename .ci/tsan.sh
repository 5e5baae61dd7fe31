#!/bin/sh
# Builds with ThreadSanitizer in build/tsan and runs the tests of the threaded coders
# (tests/test_mt_*.cpp). Any data race or lock-order report fails the run.
#   JOBS (default: the processor count) for the build and the test run.
set -eu
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
dir=build/tsan
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# shellcheck disable=SC2086
cmake -S . -B "$dir" $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVURO_TSAN=ON \
    -DVURO_BUILD_CLI=OFF
# Only the threaded tests are run, so only they are built: on a small machine a full
# instrumented build would cost more than the tests themselves.
targets=""
for src in tests/test_mt_*.cpp; do
    targets="$targets $(basename "$src" .cpp)"
done
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" --target $targets
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -R 'mt_'
