#!/bin/sh
# Threads table: wall-clock speed of threaded compression and decompression for vuro, 7zz and
# plzip on one large file, at several thread counts, in one run.
#
# Usage: bench/threads.sh [--size MIB] [--threads "1 2 4 8 all"] [--presets "6 1"] [--runs 1]
#                         [--block-size SIZE] [--no-peers]
#   --size        size of the test file in MiB (default 192): the text and x86 corpus files
#                 repeated. 192 MiB is eight Blocks at the default Block size of preset 6
#                 (3 x 8 MiB dictionary), so that eight threads all have work.
#   --threads     thread counts; "all" is the number of processors
#   --block-size  passed to vuro as --block-size and to 7zz as -ms (same Blocks for both);
#                 by default each tool uses its own default Block size
#
# Speeds are uncompressed MB (10^6 bytes) per wall-clock second, median of the runs. Sizes are
# the compressed file size in bytes. vuro decompresses with "-d -T N", always the file of its
# threaded encoder. For the decompression speed-up give each thread several Blocks
# (--size 576: three Blocks each at eight threads). One-thread lzip figures
# come from lzip.lzip (plzip -n1 still splits into members). The machine may be shared: compare
# columns of the same run only.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=192
thread_list="1 2 4 8 all"
presets="6 1"
runs=1
block_size=""
peers=1
while [ $# -gt 0 ]; do
    case $1 in
        --size) size_mib=$2; shift ;;
        --threads) thread_list=$2; shift ;;
        --presets) presets=$2; shift ;;
        --runs) runs=$2; shift ;;
        --block-size) block_size=$2; shift ;;
        --no-peers) peers=0 ;;
        -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "bench/threads.sh: unknown option $1" >&2; exit 1 ;;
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

work=$build/threads-work
mkdir -p "$work"
src=$work/big-$size_mib
if [ ! -s "$src" ]; then
    while :; do cat "$root/corpus/text" "$root/corpus/x86"; done 2>/dev/null |
        head -c "$((size_mib * 1048576))" > "$src"
fi
bytes=$(stat -c %s "$src")

have7zz=0
haveplzip=0
if [ "$peers" = 1 ]; then
    command -v 7zz >/dev/null 2>&1 && have7zz=1
    command -v plzip >/dev/null 2>&1 && haveplzip=1
fi
all=$(nproc)

now() { date +%s.%N; }

# median_wall COMMAND...: runs the shell command $runs times; prints the median seconds.
median_wall() {
    : > "$work/times"
    k=0
    while [ "$k" -lt "$runs" ]; do
        t0=$(now)
        sh -c "$1" || { echo "bench/threads.sh: failed: $1" >&2; exit 1; }
        t1=$(now)
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >> "$work/times"
        k=$((k + 1))
    done
    sort -g "$work/times" | awk '{ v[NR] = $1 }
        END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

mbs() { awk -v s="$bytes" -v t="$1" 'BEGIN { printf "%.1f", (t > 0 ? s / t / 1e6 : 0) }'; }

check() {
    cmp -s "$work/check" "$src" || { echo "bench/threads.sh: $1 did not round-trip" >&2; exit 1; }
}

# run_tool TOOL LEVEL N: sets comp, decomp (MB/s) and psize (bytes).
run_tool() {
    tool=$1 level=$2 n=$3
    packed=$work/packed.$tool
    case $tool in
        vuro)
            bs=""
            [ -n "$block_size" ] && bs="--block-size=$block_size"
            ct=$(median_wall "'$vuro' -$level -T$n $bs -c < '$src' > '$packed'")
            # Every decompression row decodes the same file from the threaded encoder (its
            # output is the same for every thread count), so that the rows compare thread
            # counts, not files: -T1 compresses into a single Block.
            threaded=$work/packed.vuro-threaded-$level
            if [ ! -s "$threaded" ] || [ "$threaded" -ot "$vuro" ]; then
                "$vuro" -$level -T"$all" $bs -c < "$src" > "$threaded"
            fi
            dt=$(median_wall "'$vuro' -d -T$n -c < '$threaded' > /dev/null")
            "$vuro" -d -c < "$packed" > "$work/check" ;;
        7zz)
            bs=""
            [ -n "$block_size" ] && bs="-ms=$block_size"
            ct=$(median_wall "rm -f '$packed'; 7zz a -txz -mx=$level -mmt=$n $bs -bd -y '$packed' '$src' > /dev/null")
            dt=$(median_wall "7zz e -so -mmt=$n '$packed' > /dev/null 2>&1")
            7zz e -so "$packed" > "$work/check" 2>/dev/null ;;
        plzip)
            if [ "$n" = 1 ]; then
                ct=$(median_wall "lzip.lzip -$level -c < '$src' > '$packed'")
                dt=$(median_wall "lzip.lzip -d -c < '$packed' > /dev/null")
            else
                ct=$(median_wall "plzip -$level -n$n -c < '$src' > '$packed'")
                dt=$(median_wall "plzip -d -n$n -c < '$packed' > /dev/null")
            fi
            plzip -d -c < "$packed" > "$work/check" ;;
    esac
    check "$tool -$level -T$n"
    comp=$(mbs "$ct")
    decomp=$(mbs "$dt")
    psize=$(stat -c %s "$packed")
}

echo "file: $bytes bytes (text and x86 corpus repeated)   runs: $runs (median)   processors: $all"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "speeds: MB/s of wall-clock time; sizes in bytes${block_size:+; block size $block_size}"
for level in $presets; do
    header="lvl threads | vuro: comp decomp size"
    [ "$have7zz" = 1 ] && header="$header | 7zz: comp decomp size"
    [ "$haveplzip" = 1 ] && header="$header | plzip: comp decomp size"
    echo "$header"
    base=""
    for t in $thread_list; do
        n=$t
        [ "$t" = all ] && n=$all
        run_tool vuro "$level" "$n"
        line=$(printf '%3s %7s | %10s %6s %10s' "$level" "$n" "$comp" "$decomp" "$psize")
        [ -z "$base" ] && base=$comp
        if [ "$have7zz" = 1 ]; then
            run_tool 7zz "$level" "$n"
            line="$line $(printf '| %9s %6s %10s' "$comp" "$decomp" "$psize")"
        fi
        if [ "$haveplzip" = 1 ]; then
            run_tool plzip "$level" "$n"
            line="$line $(printf '| %11s %6s %10s' "$comp" "$decomp" "$psize")"
        fi
        echo "$line"
    done
done

# ---- Decoding files made elsewhere ------------------------------------------------------------
# Rows for files that vuro did not write with its threaded encoder, decoded from a regular file
# (so that vuro can read the layout first and decode members or Blocks in parallel):
#   lzip-8M, lzip-16M  plzip's own files (plzip -6 -B 8MiB / 16MiB), against plzip -d -nN
#                      (lzip.lzip -d for one thread)
#   xz-cat24           24 single-Block Streams, one 7zz run each, concatenated with cat
#   xz-flushed         one Stream of 8 MiB Blocks without sizes in their headers, as a one-thread
#                      encoder writes them (bench/tools/flushed_blocks.c)
# each also against 7zz e -mmt=N where 7zz reads the format. Speed-up is against the same tool's
# one-thread row; memory is the peak resident size (KiB, GNU time), median of the runs.
# "bench/threads.sh --presets ''" gives these rows alone.
file_rows() {
    files=$work/files
    mkdir -p "$files"
    gtime=/usr/bin/time
    [ -x "$gtime" ] || { echo "file rows need GNU time in /usr/bin/time" >&2; return; }
    tool_bin=$files/flushed_blocks
    if [ ! -x "$tool_bin" ] || [ "$tool_bin" -ot "$vuro" ]; then
        cmake --build "$build" --target vuro -j "${JOBS:-4}" >/dev/null
        cc -O2 -std=c99 -I"$root/include" "$root/bench/tools/flushed_blocks.c" \
            -L"$build" -Wl,-rpath,"$build" -lvuro -o "$tool_bin"
    fi
    if [ "$haveplzip" = 1 ]; then
        [ -s "$files/lzip-8M" ] || plzip -6 -n"$all" -B 8MiB -c < "$src" > "$files/lzip-8M"
        [ -s "$files/lzip-16M" ] || plzip -6 -n"$all" -B 16MiB -c < "$src" > "$files/lzip-16M"
    fi
    if [ "$have7zz" = 1 ] && [ ! -s "$files/xz-cat24" ]; then
        rm -rf "$files/parts"
        mkdir -p "$files/parts"
        (cd "$files/parts" && split -n 24 -d "$src" part. &&
            for p in part.??; do 7zz a -txz -mx=6 -mmt=1 -bd -y "$p.xz" "$p" >/dev/null; done &&
            cat part.??.xz > "$files/xz-cat24")
        rm -rf "$files/parts"
    fi
    [ -s "$files/xz-flushed" ] || "$tool_bin" 6 8388608 < "$src" > "$files/xz-flushed"

    # measure COMMAND: sets wall (median seconds) and rss (median peak KiB) over $runs runs.
    measure() {
        : > "$work/measures"
        k=0
        while [ "$k" -lt "$runs" ]; do
            "$gtime" -f '%e %M' -o "$work/one" sh -c "$1" ||
                { echo "bench/threads.sh: failed: $1" >&2; exit 1; }
            tail -n 1 "$work/one" >> "$work/measures"
            k=$((k + 1))
        done
        wall=$(sort -g -k1,1 "$work/measures" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
        rss=$(sort -g -k2,2 "$work/measures" | awk '{ v[NR] = $2 } END { print v[int((NR + 1) / 2)] }')
    }
    speedup() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

    echo
    echo "decoding files from other writers (regular file in, /dev/null out); MB/s, speed-up, peak KiB"
    for name in lzip-8M lzip-16M xz-cat24 xz-flushed; do
        f=$files/$name
        [ -s "$f" ] || continue
        "$vuro" -d -c "$f" | cmp -s - "$src" || { echo "bench/threads.sh: $name did not decode" >&2; exit 1; }
        case $name in
            lzip-*) peer=plzip ;;
            *) peer=7zz ;;
        esac
        [ "$peer" = plzip ] && [ "$haveplzip" = 0 ] && peer=""
        [ "$peer" = 7zz ] && [ "$have7zz" = 0 ] && peer=""
        echo "$name ($(stat -c %s "$f") bytes) | vuro: MB/s speed-up KiB${peer:+ | $peer: MB/s speed-up KiB | vuro/$peer}"
        vbase="" pbase=""
        for t in $thread_list; do
            n=$t
            [ "$t" = all ] && n=$all
            measure "'$vuro' -d -T$n -c '$f' > /dev/null"
            vwall=$wall
            [ -z "$vbase" ] && vbase=$vwall
            line=$(printf '%7s | %8s %6s %9s' "$n" "$(mbs "$vwall")" "$(speedup "$vbase" "$vwall")" "$rss")
            if [ -n "$peer" ]; then
                case $peer in
                    plzip)
                        if [ "$n" = 1 ]; then cmd="lzip.lzip -d -c '$f' > /dev/null"
                        else cmd="plzip -d -n$n -c '$f' > /dev/null"; fi ;;
                    7zz) cmd="7zz e -so -mmt=$n '$f' > /dev/null 2>&1" ;;
                esac
                measure "$cmd"
                [ -z "$pbase" ] && pbase=$wall
                line="$line $(printf '| %8s %6s %9s | %5s' "$(mbs "$wall")" "$(speedup "$pbase" "$wall")" "$rss" "$(speedup "$wall" "$vwall")")"
            fi
            echo "$line"
        done
    done
}
file_rows
