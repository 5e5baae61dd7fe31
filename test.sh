#!/bin/sh
# Builds vuro and runs every test.
#   ./test.sh                  Release build in build/release
#   ./test.sh --sanitize       AddressSanitizer + UBSan build in build/sanitize
#   ./test.sh --no-unit-tests  accept a run without the unit tests when GoogleTest is missing
# Without GoogleTest the unit tests cannot be built and only the other tests run; that run
# fails, saying so in its last line, unless --no-unit-tests accepts it.
set -eu
cd "$(dirname "$0")"

variant=release
cmake_args="-DCMAKE_BUILD_TYPE=Release"
need_unit_tests=1
for arg in "$@"; do
    case "$arg" in
        --sanitize) variant=sanitize; cmake_args="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVURO_SANITIZE=ON" ;;
        --no-unit-tests) need_unit_tests=0 ;;
        *) echo "usage: $0 [--sanitize] [--no-unit-tests]" >&2; exit 2 ;;
    esac
done

# A fresh machine gets its build tools first (or a line naming what to install); GoogleTest
# only when the unit tests are required.
if [ "$need_unit_tests" = 1 ]; then
    sh cmake/prerequisites.sh --tests "$0"
else
    sh cmake/prerequisites.sh "$0"
fi

jobs=$(nproc 2>/dev/null || echo 2)
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
dir="build/$variant"
# A build directory keeps the generator it was made with.
[ -f "$dir/CMakeCache.txt" ] && generator=""

# shellcheck disable=SC2086
cmake -S . -B "$dir" $generator $cmake_args
cmake --build "$dir" -j "$jobs"
if [ "$variant" = sanitize ]; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
ctest --test-dir "$dir" --output-on-failure -j "$jobs"

# ctest counts only the tests that were built, so its "100% passed" says nothing about the
# unit tests that GoogleTest's absence left out.
if ! grep -q '^VURO_UNIT_TESTS_BUILT:INTERNAL=ON$' "$dir/CMakeCache.txt"; then
    if [ "$need_unit_tests" = 1 ]; then
        echo "$0: FAILED: GoogleTest was not found, so the unit tests were neither built nor run; install it (libgtest-dev) or accept that with --no-unit-tests" >&2
        exit 1
    fi
    echo "$0: the unit tests were left out (GoogleTest was not found), as --no-unit-tests allows; only the other tests ran" >&2
fi
