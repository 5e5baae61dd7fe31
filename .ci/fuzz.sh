#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time from its seeds.
#   FUZZ_SECONDS (default 60) per target.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVURO_BUILD_FUZZ=ON -DVURO_BUILD_TESTS=OFF -DVURO_BUILD_CLI=OFF
cmake --build "$dir" -j "$(nproc)"
for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    seeds=fuzz/seeds/${name#fuzz_}
    work=$dir/corpus-$name
    mkdir -p "$work"
    echo "--- $name for ${seconds}s"
    set -- "$work"
    [ -d "$seeds" ] && set -- "$@" "$seeds"
    status=0
    "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$@" > "$dir/$name.log" 2>&1 || status=$?
    tail -n 12 "$dir/$name.log"
    if [ "$status" -ne 0 ]; then
        echo "$name failed (status $status); the reproducer is in the log above"
        cat "$dir/$name.log" | grep -A40 -m1 -E 'ERROR|SUMMARY|deadly' || true
        exit 1
    fi
done
