#!/bin/sh
# Random access into a large multi-Block .xz file: reading 1 MiB from the middle with
# vuro -dc --range (from the middle of the middle Block, and the worst case: the 1 MiB that ends
# that Block), beside decoding that whole Block, and beside decompressing the file from the start
# up to the same point (vuro -dc | head). Also the time to list the file (vuro -l). The command
# verifies every Block a range touches (VURO_VERIFY_BLOCKS); the library's cheaper unverified
# mode is timed beside it with examples/random_access.c, built twice: as it is (flags 0) and with
# VURO_VERIFY_BLOCKS.
#
# Usage: bench/range.sh [--runs N] [--size MiB] [--level N] [--maker 7zz|vuro]
#   The input is the start of a tar of /usr/share, --size MiB (default 512), the same bytes on
#   every machine of this image. The .xz file is made by
#   7zz -txz -mmt=4 at its default level when 7zz is installed (--maker 7zz), else by vuro:
#   the input cut into 24 MiB pieces, each compressed at --level (default 6) as its own Stream,
#   concatenated (one 24 MiB Block per Stream).
# Wall-clock seconds, median of --runs (default 5) runs, measured side by side in one run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=5
size=512
level=6
maker=
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift ;;
        --size) size=$2; shift ;;
        --level) level=$2; shift ;;
        --maker) maker=$2; shift ;;
        -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "bench/range.sh: unknown option $1" >&2; exit 1 ;;
    esac
    shift
done
[ -n "$maker" ] || { command -v 7zz >/dev/null 2>&1 && maker=7zz || maker=vuro; }

build=$root/build/bench
echo "building vuro (Release) in $build ..." >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVURO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vuro_cli -j "${JOBS:-4}" >/dev/null
vuro=$build/cli/vuro

work=$build/range-work
mkdir -p "$work"
# The random-access example against the library just built, in both modes.
example=$root/examples/random_access.c
grep -q 'UINT64_MAX, 0);' "$example" ||
    { echo "bench/range.sh: $example no longer calls the decoder as expected" >&2; exit 1; }
cc -O2 -I"$root/include" -o "$work/ra-unverified" "$example" -L"$build" -lvuro -Wl,-rpath,"$build"
sed 's/UINT64_MAX, 0);/UINT64_MAX, VURO_VERIFY_BLOCKS);/' "$example" > "$work/ra-verified.c"
cc -O2 -I"$root/include" -o "$work/ra-verified" "$work/ra-verified.c" -L"$build" -lvuro \
    -Wl,-rpath,"$build"
plain=$work/share-$size
if [ ! -s "$plain" ]; then
    echo "making $size MiB of input ..." >&2
    (cd /usr && find share -type f | LC_ALL=C sort | tar --no-recursion -cf - -T - 2>/dev/null) |
        head -c "${size}M" > "$plain"
fi
xz=$work/share-$size-$maker.xz
if [ ! -s "$xz" ]; then
    echo "compressing with $maker ..." >&2
    rm -f "$xz"
    if [ "$maker" = 7zz ]; then
        7zz a -txz -mmt=4 "$xz" "$plain" >/dev/null
    else
        rm -rf "$work/pieces"
        mkdir "$work/pieces"
        (cd "$work/pieces" && split -b 24M -d -a 3 "$plain" p)
        ls "$work/pieces"/p* | xargs -P 4 -n 1 "$vuro" -q -k "-$level"
        cat "$work/pieces"/p*.xz > "$xz"
        rm -rf "$work/pieces"
    fi
fi

# seconds COMMAND...: wall-clock seconds of one run.
seconds() {
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    echo "$t0 $t1" | awk '{ printf "%.4f\n", ($2 - $1) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

total=$(stat -c %s "$plain")
mid=$((total / 2))
mib=1048576
# The Block holding the middle, from the listing: its start and size.
block=$("$vuro" -lv "$xz" | awk -v m="$mid" '/^  Blocks:$/ { b = 1; next }
    b && $1 ~ /^[0-9]+$/ && $4 <= m && m < $4 + $6 { print $4, $6; exit }')
bstart=${block% *}
bsize=${block#* }
blocks=$("$vuro" -l "$xz" | awk 'NR == 2 { print $2 }')
# 1 MiB from the middle of that Block, and the 1 MiB that ends it (the whole Block is decoded).
mid=$((bstart + bsize / 2))
last=$((bstart + bsize - mib))

# The ranges must be right before they are timed.
for off in $mid $last; do
    tail -c +$((off + 1)) "$plain" | head -c $mib > "$work/want"
    "$vuro" -dc --range="$off:$mib" "$xz" | cmp -s - "$work/want" ||
        { echo "bench/range.sh: the range at $off does not match the input" >&2; exit 1; }
done

: > "$work/t-list"; : > "$work/t-range"; : > "$work/t-last"; : > "$work/t-block"
: > "$work/t-full"; : > "$work/t-lib0"; : > "$work/t-lib1"
i=0
while [ "$i" -lt "$runs" ]; do
    seconds "$vuro" -l "$xz" >> "$work/t-list"
    seconds "$vuro" -dc --range="$mid:$mib" "$xz" >> "$work/t-range"
    seconds "$vuro" -dc --range="$last:$mib" "$xz" >> "$work/t-last"
    seconds "$vuro" -dc --range="$bstart:$bsize" "$xz" >> "$work/t-block"
    seconds sh -c "'$vuro' -dc '$xz' | head -c $((mid + mib)) > /dev/null" >> "$work/t-full"
    seconds "$work/ra-unverified" "$xz" "$mid" "$mib" >> "$work/t-lib0"
    seconds "$work/ra-verified" "$xz" "$mid" "$mib" >> "$work/t-lib1"
    i=$((i + 1))
done
t_list=$(median < "$work/t-list")
t_range=$(median < "$work/t-range")
t_last=$(median < "$work/t-last")
t_block=$(median < "$work/t-block")
t_full=$(median < "$work/t-full")
t_lib0=$(median < "$work/t-lib0")
t_lib1=$(median < "$work/t-lib1")

printf 'file: %s MiB of /usr/share, %s, %s bytes, %s Blocks; the middle Block is %s MiB\n' "$size" \
    "$maker" "$(stat -c %s "$xz")" "$blocks" "$(awk -v b="$bsize" 'BEGIN { printf "%.1f", b / 1048576 }')"
printf '%-52s %9s\n' "wall seconds, median of $runs" "seconds"
printf '%-52s %9s\n' "vuro -l (Index and headers only)" "$t_list"
printf '%-52s %9s\n' "vuro -dc --range: 1 MiB from the middle Block's middle" "$t_range"
printf '%-52s %9s\n' "vuro -dc --range: the 1 MiB that ends that Block" "$t_last"
printf '%-52s %9s\n' "vuro -dc --range over the whole middle Block" "$t_block"
printf '%-52s %9s\n' "vuro -dc | head -c (middle + 1 MiB), from the start" "$t_full"
printf '%-52s %9s\n' "library, unverified: 1 MiB from the Block's middle" "$t_lib0"
printf '%-52s %9s\n' "library, VURO_VERIFY_BLOCKS: the same range" "$t_lib1"
awk -v r="$t_range" -v l="$t_last" -v f="$t_full" -v b="$t_block" -v u="$t_lib0" -v v="$t_lib1" 'BEGIN {
    printf "range / one Block: %.2f (worst case %.2f); from the start / range: %.1fx\n",
        r / b, l / b, f / r
    printf "verifying costs %.3f s more than the unverified range, %.2f of one whole Block\n",
        v - u, (v - u) / b }'
