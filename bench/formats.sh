#!/bin/sh
# Decoding speed of the other formats beside their peers, on the same files in the same run:
#   lzip row:  `lzip.lzip -d` and `vuro -d` on one .lz file (written by lzip.lzip -6)
#   .lzma row: `7zz e` and `vuro -d` on one .lzma file (written by vuro: 7zz cannot write .lzma)
# and, when Google Benchmark is installed, what the .lzma and lzip containers add to raw LZMA1
# decoding inside the library (bench_formats).
#
# Usage: bench/formats.sh VURO CPUTIME CORPUS_DIR RUNS [FILES]   (called by bench/run)
# Speeds are uncompressed MB per CPU second (user + system), median of RUNS, one thread.
set -eu
vuro=$1
cputime=$2
corpus=$3
runs=$4
files=${5:-"text x86"}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vuro-formats.XXXXXX")
trap 'rm -rf "$work"' EXIT

median_cpu() {
    n=$1
    shift
    k=0
    : > "$work/times"
    while [ "$k" -lt "$n" ]; do
        "$cputime" "$@" 2> "$work/err" || { cat "$work/err" >&2; return 1; }
        sed -n 's/^cputime //p' "$work/err" >> "$work/times"
        k=$((k + 1))
    done
    sort -g "$work/times" | awk '{ v[NR] = $1 }
        END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

speed() { awk -v s="$1" -v t="$2" 'BEGIN { printf "%.2f", (t > 0 ? s / t / 1e6 : 0) }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'; }

# row NAME FILE PACKED PEER_COMMAND...: the peer's and vuro's decoding of PACKED, checked.
row() {
    name=$1 src=$2 packed=$3
    shift 3
    size=$(stat -c %s "$src")
    "$vuro" -d -c < "$packed" | cmp -s - "$src" || { echo "formats.sh: vuro misread $packed" >&2; exit 1; }
    "$@" < "$packed" 2>/dev/null | cmp -s - "$src" || { echo "formats.sh: $1 misread $packed" >&2; exit 1; }
    pt=$(median_cpu "$runs" -i "$packed" -o /dev/null "$@")
    vt=$(median_cpu "$runs" -i "$packed" -o /dev/null "$vuro" -d -c)
    ps=$(speed "$size" "$pt") vs=$(speed "$size" "$vt")
    printf '%-6s %-8s | %-10s %8s | %8s | %8s\n' "$name" "$(basename "$src")" "$1" "$ps" "$vs" \
        "$(div "$vs" "$ps")"
}

echo "other formats: decoding, MB/s of CPU time, median of $runs"
echo "format file     | peer           MB/s | vuro MB/s | vuro/peer"
for f in $files; do
    src=$corpus/$f
    [ -s "$src" ] || continue
    if command -v lzip.lzip >/dev/null 2>&1; then
        lzip.lzip -6 -c < "$src" > "$work/$f.lz"
        row lzip "$src" "$work/$f.lz" lzip.lzip -d -c
    fi
    if command -v 7zz >/dev/null 2>&1; then
        "$vuro" --format=lzma -6 -c < "$src" > "$work/$f.lzma"
        # 7zz reads .lzma from standard input with -si.
        row .lzma "$src" "$work/$f.lzma" 7zz e -si -so -tlzma -bd
    fi
done

if [ -f /usr/include/benchmark/benchmark.h ]; then
    build=$root/build/bench-formats
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVURO_BUILD_BENCH=ON \
          -DVURO_BUILD_TESTS=OFF -DVURO_BUILD_CLI=OFF > /dev/null
    cmake --build "$build" --target bench_formats -j "${JOBS:-4}" > /dev/null
    for f in $files; do
        [ -s "$corpus/$f" ] || continue
        echo "container overhead on $f (raw LZMA1 vs .lzma vs lzip, same LZMA1 data):"
        VURO_CORPUS=$corpus/$f "$build/bench/bench_formats" --benchmark_repetitions="$runs" \
            --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median' |
            awk '{ printf "  %-28s %10s ms CPU %s\n", $1, $4, $NF }'
    done
fi
