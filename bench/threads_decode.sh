#!/bin/sh
# Wall-clock decompression speed of the threaded .xz decoder at several thread counts, beside
# 7zz -mmt=N and plzip -nN on files they made from the same input.
#
# The input repeats corpus files (text and x86) up to at least 128 MiB; vuro compresses it with
# its threaded encoder (-T0, so every Block Header carries both sizes), 7zz with -mmt and plzip
# with its own default member size. Speeds are uncompressed MB (10^6 bytes) per wall-clock
# second, median of the runs; "x1" is the speed-up over the same tool's one-thread run.
#
# Usage: bench/threads_decode.sh [--preset 6] [--runs 3] [--threads "1 2 4 8 0"]
#                                [--block-size SIZE] [--mib 128] [--no-peers]
#   threads 0 means all usable processors (for plzip: the processor count).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
preset=6
runs=3
threads="1 2 4 8 0"
block_size=""
mib=128
peers=1
while [ $# -gt 0 ]; do
    case $1 in
        --preset) preset=$2; shift ;;
        --runs) runs=$2; shift ;;
        --threads) threads=$2; shift ;;
        --block-size) block_size=$2; shift ;;
        --mib) mib=$2; shift ;;
        --no-peers) peers=0 ;;
        -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "bench/threads_decode.sh: unknown option $1" >&2; exit 1 ;;
    esac
    shift
done

build=$root/build/bench
echo "building vuro (Release) in $build ..." >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVURO_BUILD_TESTS=OFF \
      >/dev/null
cmake --build "$build" --target vuro_cli -j "${JOBS:-4}" >/dev/null
vuro=$build/cli/vuro
(cd "$root" && sh bench/corpus.sh corpus >/dev/null)

work=$build/threads
mkdir -p "$work"
input=$work/input
if [ ! -s "$input" ] || [ "$(wc -c < "$input")" -lt $((mib << 20)) ]; then
    : > "$input"
    while [ "$(wc -c < "$input")" -lt $((mib << 20)) ]; do
        cat "$root/corpus/text" "$root/corpus/x86" >> "$input"
    done
fi
size=$(wc -c < "$input")
cpus=$(nproc 2>/dev/null || echo 1)

# wall COMMAND...: prints the median wall-clock seconds of RUNS runs (output to /dev/null).
wall() {
    k=0
    : > "$work/times"
    while [ "$k" -lt "$runs" ]; do
        t0=$(date +%s.%N)
        "$@" > /dev/null
        t1=$(date +%s.%N)
        echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }' >> "$work/times"
        k=$((k + 1))
    done
    sort -g "$work/times" | awk '{ v[NR] = $1 }
        END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

mbs() { echo "$size $1" | awk '{ printf "%.1f", $1 / 1e6 / $2 }'; }
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $2 / $1 }'; }

bs_opt=""
[ -n "$block_size" ] && bs_opt="--block-size=$block_size"
echo "compressing $((size >> 20)) MiB ..." >&2
# shellcheck disable=SC2086
"$vuro" -"$preset" -T0 $bs_opt -c "$input" > "$work/vuro.xz"
have7zz=0
haveplzip=0
if [ "$peers" = 1 ]; then
    if command -v 7zz >/dev/null 2>&1; then
        have7zz=1
        rm -f "$work/7zz.xz"
        7zz a -txz -mx="$preset" -mmt="$cpus" -bso0 -bsp0 "$work/7zz.xz" "$input" >/dev/null
    fi
    if command -v plzip >/dev/null 2>&1; then
        haveplzip=1
        plzip -"$preset" -n"$cpus" -c "$input" > "$work/plzip.lz"
    fi
fi

echo "decompression of $((size >> 20)) MiB, preset $preset, $cpus processors (wall-clock MB/s)"
printf '%-8s %10s %6s %10s %6s %10s %6s\n' threads vuro x1 7zz x1 plzip x1
v1="" s1="" p1=""
for n in $threads; do
    label=$n
    [ "$n" = 0 ] && label="all"
    nn=$n
    [ "$n" = 0 ] && nn=$cpus
    tv=$(wall "$vuro" -d -T"$n" -c "$work/vuro.xz")
    [ -z "$v1" ] && v1=$tv
    col7="-" x7="-" colp="-" xp="-"
    if [ "$have7zz" = 1 ]; then
        t7=$(wall 7zz e -txz -so -mmt="$nn" "$work/7zz.xz")
        [ -z "$s1" ] && s1=$t7
        col7=$(mbs "$t7")
        x7=$(ratio "$t7" "$s1")
    fi
    if [ "$haveplzip" = 1 ]; then
        if [ "$nn" = 1 ] && command -v lzip.lzip >/dev/null 2>&1; then
            tp=$(wall lzip.lzip -d -c "$work/plzip.lz")
        else
            tp=$(wall plzip -d -n"$nn" -c "$work/plzip.lz")
        fi
        [ -z "$p1" ] && p1=$tp
        colp=$(mbs "$tp")
        xp=$(ratio "$tp" "$p1")
    fi
    printf '%-8s %10s %6s %10s %6s %10s %6s\n' "$label" "$(mbs "$tv")" "$(ratio "$tv" "$v1")" \
        "$col7" "$x7" "$colp" "$xp"
done
printf 'compressed sizes: vuro %s' "$(wc -c < "$work/vuro.xz")"
[ "$have7zz" = 1 ] && printf ', 7zz %s' "$(wc -c < "$work/7zz.xz")"
[ "$haveplzip" = 1 ] && printf ', plzip %s' "$(wc -c < "$work/plzip.lz")"
echo
