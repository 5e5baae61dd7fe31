#!/bin/sh
# Builds vuro and runs every test.
#   ./test.sh              Release build in build/release
#   ./test.sh --sanitize   AddressSanitizer + UBSan build in build/sanitize
set -eu
cd "$(dirname "$0")"

variant=release
cmake_args="-DCMAKE_BUILD_TYPE=Release"
for arg in "$@"; do
    case "$arg" in
        --sanitize) variant=sanitize; cmake_args="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVURO_SANITIZE=ON" ;;
        *) echo "usage: $0 [--sanitize]" >&2; exit 2 ;;
    esac
done

# A fresh machine gets its build tools first (or a line naming what to install).
sh cmake/prerequisites.sh --tests "$0"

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
