#!/bin/sh
# Builds vuro for 64-bit ARM with the cross toolchain and runs the test suite under QEMU.
# Usage: .ci/cross-aarch64.sh [build directory] [extra cmake arguments...]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/aarch64}
[ $# -gt 0 ] && shift

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build" -j "${VURO_JOBS:-4}"
# QEMU_LD_PREFIX lets test scripts that start target programs directly find the target loader.
QEMU_LD_PREFIX=/usr/aarch64-linux-gnu ctest --test-dir "$build" --output-on-failure \
    -j "${VURO_JOBS:-4}"
