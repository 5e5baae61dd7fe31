#!/bin/sh
# Builds the libFuzzer targets with clang and runs them from their seeds for a bounded time,
# as many at once as there are processors.
#   FUZZ_SECONDS  seconds per target (default: about 8 minutes of wall time in all, at most 120
#                 per target: min(120, 480 * jobs / targets))
#   FUZZ_JOBS     targets run at once (default: nproc)
set -eu
cd "$(dirname "$0")/.."
dir=build/fuzz

# One target: sh .ci/fuzz.sh --one NAME SECONDS (used below, in parallel).
if [ "${1:-}" = --one ]; then
    name=$2
    seconds=$3
    seeds=fuzz/seeds/${name#fuzz_}
    work=$dir/corpus-$name
    mkdir -p "$work"
    set -- "$work"
    [ -d "$seeds" ] && set -- "$@" "$seeds"
    status=0
    "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$@" > "$dir/$name.log" 2>&1 || status=$?
    echo "$status" > "$dir/$name.status"
    exit 0
fi

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVURO_BUILD_FUZZ=ON -DVURO_BUILD_TESTS=OFF -DVURO_BUILD_CLI=OFF
cmake --build "$dir" -j "$(nproc)"

names=""
for src in fuzz/fuzz_*.cpp; do
    names="$names $(basename "$src" .cpp)"
done
targets=$(echo $names | wc -w)
[ "$targets" -gt 0 ] || { echo "no fuzz targets"; exit 0; }
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
seconds=${FUZZ_SECONDS:-$((480 * jobs / targets))}
[ -n "${FUZZ_SECONDS:-}" ] || [ "$seconds" -le 120 ] || seconds=120
[ "$seconds" -ge 1 ] || seconds=1
echo "--- $targets targets, $jobs at a time, ${seconds}s each"

rm -f "$dir"/fuzz_*.status
# shellcheck disable=SC2086
printf '%s\n' $names | xargs -P "$jobs" -I{} sh .ci/fuzz.sh --one {} "$seconds"

failed=0
for name in $names; do
    status=$(cat "$dir/$name.status" 2>/dev/null || echo missing)
    echo "--- $name (status $status)"
    tail -n 12 "$dir/$name.log"
    if [ "$status" != 0 ]; then
        echo "$name failed (status $status); the reproducer is in the log above"
        grep -A40 -m1 -E 'ERROR|SUMMARY|deadly' "$dir/$name.log" || true
        failed=1
    fi
done
exit "$failed"
