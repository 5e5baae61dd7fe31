#!/bin/sh
# Threads table: wall-clock speed of threaded compression and decompression for vuro, 7zz and
# plzip on one large file, at several thread counts, in one run.
#
# Usage: bench/threads.sh [--size MIB] [--threads "1 2 4 8 all"] [--presets "6 1"] [--runs 1]
#                         [--block-size SIZE] [--corpus DIR] [--no-peers] [--decode-only]
#   --size        size of the test file in MiB (default 192): the text and x86 corpus files
#                 repeated. 192 MiB is eight Blocks at the default Block size of preset 6
#                 (3 x 8 MiB dictionary), so that eight threads all have work.
#   --threads     thread counts; "all" is the number of processors
#   --block-size  passed to vuro as --block-size and to 7zz as -ms (same Blocks for both;
#                 KiB, MiB and GiB suffixes become 7zz's k, m and g); by default each tool
#                 uses its own default Block size (7zz: a single Block)
#   --corpus      where the corpus is built and kept (default build/bench/corpus)
#   VURO=PATH     (environment) measure that vuro binary instead of building one
#   VURO_BASE=PATH (environment) also measure this second vuro binary, row by row beside the
#                 first on the same files (decompression only), to compare two builds
#   --decode-only time decompression only (each file is compressed once, untimed); the
#                 vuro columns then add vuro decoding 7zz's file, so both decoders meet the same
#                 Blocks
#
# Decompression rows also give the speed-up over the first thread count of the list and the
# peak memory (maximum resident set, MiB) of one decompression run, from /usr/bin/time.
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
decode_only=0
corpus=""
while [ $# -gt 0 ]; do
    case $1 in
        --size) size_mib=$2; shift ;;
        --threads) thread_list=$2; shift ;;
        --presets) presets=$2; shift ;;
        --runs) runs=$2; shift ;;
        --block-size) block_size=$2; shift ;;
        --no-peers) peers=0 ;;
        --corpus) corpus=$2; shift ;;
        --decode-only) decode_only=1 ;;
        -h|--help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "bench/threads.sh: unknown option $1" >&2; exit 1 ;;
    esac
    shift
done

# 7zz writes sizes as 24m, not 24MiB.
block_size_7zz=$(echo "$block_size" | sed 's/KiB$/k/; s/MiB$/m/; s/GiB$/g/')

build=$root/build/bench
if [ -n "${VURO:-}" ]; then
    vuro=$VURO
else
    echo "building vuro (Release) in $build ..." >&2
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVURO_BUILD_TESTS=OFF \
          >/dev/null
    cmake --build "$build" --target vuro_cli -j "${JOBS:-4}" >/dev/null
    vuro=$build/cli/vuro
fi
corpus=${corpus:-$build/corpus}
sh "$root/bench/corpus.sh" "$corpus" >/dev/null

work=$build/threads-work
mkdir -p "$work"
src=$work/big-$size_mib
if [ ! -s "$src" ]; then
    while :; do cat "$corpus/text" "$corpus/x86"; done 2>/dev/null |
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

# peak_mib COMMAND: runs the shell command once; prints its peak resident memory in MiB.
peak_mib() {
    /usr/bin/time -f %M -o "$work/peak" sh -c "$1" ||
        { echo "bench/threads.sh: failed: $1" >&2; exit 1; }
    awk '{ printf "%.0f", $1 / 1024 }' "$work/peak"
}

# speedup SECONDS BASE: BASE / SECONDS with one decimal.
speedup() { awk -v t="$1" -v b="$2" 'BEGIN { printf "%.1fx", (t > 0 ? b / t : 0) }'; }

mbs() { awk -v s="$bytes" -v t="$1" 'BEGIN { printf "%.1f", (t > 0 ? s / t / 1e6 : 0) }'; }

check() {
    cmp -s "$work/check" "$src" || { echo "bench/threads.sh: $1 did not round-trip" >&2; exit 1; }
}

# The file each tool decompresses at a level: made once by its threaded encoder with every
# processor (the output is the same for every thread count), so that the rows compare thread
# counts, not files. vuro -T1 and lzip.lzip would write a single Block or member.
packed_file() {
    tool=$1 level=$2
    f=$work/packed.$tool-$size_mib-$level${block_size:+-$block_size}
    case $tool in
        vuro)
            [ -s "$f" ] ||
                "$vuro" -$level -T"$all" ${block_size:+--block-size=$block_size} -c < "$src" > "$f" ;;
        7zz)
            [ -s "$f" ] || 7zz a -txz -mx=$level -mmt="$all" ${block_size:+-ms=$block_size_7zz} \
                -bd -y "$f" "$src" > /dev/null ;;
        plzip)
            [ -s "$f" ] || plzip -$level -n"$all" -c < "$src" > "$f" ;;
    esac
    echo "$f"
}

# run_tool TOOL LEVEL N: sets comp, decomp (MB/s), dtime (s), dmem (MiB) and psize (bytes);
# for vuro with --decode-only also xdecomp, xtime and xmem: vuro decoding 7zz's file.
run_tool() {
    tool=$1 level=$2 n=$3
    out=$work/out.$tool
    dfile=$(packed_file "$tool" "$level")
    ct=0
    case $tool in
        vuro)
            [ "$decode_only" = 1 ] ||
                ct=$(median_wall "'$vuro' -$level -T$n ${block_size:+--block-size=$block_size} -c < '$src' > '$out'")
            dcmd="'$vuro' -d -T$n -c < '$dfile'" ;;
        7zz)
            [ "$decode_only" = 1 ] ||
                ct=$(median_wall "rm -f '$out'; 7zz a -txz -mx=$level -mmt=$n ${block_size:+-ms=$block_size_7zz} -bd -y '$out' '$src' > /dev/null")
            dcmd="7zz e -so -mmt=$n '$dfile' 2>/dev/null" ;;
        plzip)
            if [ "$n" = 1 ]; then
                [ "$decode_only" = 1 ] || ct=$(median_wall "lzip.lzip -$level -c < '$src' > '$out'")
                dcmd="lzip.lzip -d -c < '$dfile'"
            else
                [ "$decode_only" = 1 ] || ct=$(median_wall "plzip -$level -n$n -c < '$src' > '$out'")
                dcmd="plzip -d -n$n -c < '$dfile'"
            fi ;;
    esac
    dtime=$(median_wall "$dcmd > /dev/null")
    dmem=$(peak_mib "$dcmd > /dev/null")
    sh -c "$dcmd" > "$work/check"
    check "$tool -$level -T$n"
    if [ "$decode_only" = 0 ]; then
        case $tool in
            vuro) "$vuro" -d -c < "$out" > "$work/check" ;;
            7zz) 7zz e -so "$out" > "$work/check" 2>/dev/null ;;
            plzip) plzip -d -c < "$out" > "$work/check" ;;
        esac
        check "$tool -$level -T$n (its own compression)"
        psize=$(stat -c %s "$out")
    else
        psize=$(stat -c %s "$dfile")
    fi
    comp=$(mbs "$ct")
    decomp=$(mbs "$dtime")
    if [ "$tool" = vuro ] && [ -n "${VURO_BASE:-}" ]; then
        bcmd="'$VURO_BASE' -d -T$n -c < '$dfile'"
        btime=$(median_wall "$bcmd > /dev/null")
        bmem=$(peak_mib "$bcmd > /dev/null")
        sh -c "$bcmd" > "$work/check"
        check "base vuro -$level -T$n"
        bdecomp=$(mbs "$btime")
    fi
    if [ "$tool" = vuro ] && [ "$decode_only" = 1 ] && [ "$have7zz" = 1 ]; then
        xfile=$(packed_file 7zz "$level")
        xcmd="'$vuro' -d -T$n -c < '$xfile'"
        xtime=$(median_wall "$xcmd > /dev/null")
        xmem=$(peak_mib "$xcmd > /dev/null")
        sh -c "$xcmd" > "$work/check"
        check "vuro -$level -T$n on the 7zz file"
        xdecomp=$(mbs "$xtime")
    fi
}

echo "file: $bytes bytes (text and x86 corpus repeated)   runs: $runs (median)   processors: $all"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "speeds: MB/s of wall-clock time; x: decompression speed-up over the first row;"
echo "peak: MiB resident while decompressing; sizes in bytes${block_size:+; block size $block_size}"
[ "$decode_only" = 1 ] && [ "$have7zz" = 1 ] &&
    echo "vuro on 7zz: vuro decompressing the file that 7zz wrote"
[ -n "${VURO_BASE:-}" ] && echo "base: $VURO_BASE decompressing vuro's file"
for level in $presets; do
    header="lvl threads | vuro: comp decomp x peak size"
    [ -n "${VURO_BASE:-}" ] && header="$header | base: decomp x peak"
    [ "$decode_only" = 1 ] && [ "$have7zz" = 1 ] && header="$header | vuro on 7zz: decomp x peak"
    [ "$have7zz" = 1 ] && header="$header | 7zz: comp decomp x peak size"
    [ "$haveplzip" = 1 ] && header="$header | plzip: comp decomp x peak size"
    echo "$header"
    vbase="" bbase="" xbase="" zbase="" pbase=""
    for t in $thread_list; do
        n=$t
        [ "$t" = all ] && n=$all
        run_tool vuro "$level" "$n"
        [ -z "$vbase" ] && vbase=$dtime
        line=$(printf '%3s %7s | %10s %6s %5s %5s %10s' "$level" "$n" "$comp" "$decomp" \
            "$(speedup "$dtime" "$vbase")" "$dmem" "$psize")
        if [ -n "${VURO_BASE:-}" ]; then
            [ -z "$bbase" ] && bbase=$btime
            line="$line $(printf '| %10s %5s %5s' "$bdecomp" "$(speedup "$btime" "$bbase")" "$bmem")"
        fi
        if [ "$decode_only" = 1 ] && [ "$have7zz" = 1 ]; then
            [ -z "$xbase" ] && xbase=$xtime
            line="$line $(printf '| %17s %5s %5s' "$xdecomp" "$(speedup "$xtime" "$xbase")" "$xmem")"
        fi
        if [ "$have7zz" = 1 ]; then
            run_tool 7zz "$level" "$n"
            [ -z "$zbase" ] && zbase=$dtime
            line="$line $(printf '| %9s %6s %5s %5s %10s' "$comp" "$decomp" \
                "$(speedup "$dtime" "$zbase")" "$dmem" "$psize")"
        fi
        if [ "$haveplzip" = 1 ]; then
            run_tool plzip "$level" "$n"
            [ -z "$pbase" ] && pbase=$dtime
            line="$line $(printf '| %11s %6s %5s %5s %10s' "$comp" "$decomp" \
                "$(speedup "$dtime" "$pbase")" "$dmem" "$psize")"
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
        echo "$name ($(stat -c %s "$f") bytes) | vuro: MB/s speed-up KiB${VURO_BASE:+ | base: MB/s KiB}${peer:+ | $peer: MB/s speed-up KiB | vuro/$peer}"
        vbase="" pbase=""
        for t in $thread_list; do
            n=$t
            [ "$t" = all ] && n=$all
            measure "'$vuro' -d -T$n -c '$f' > /dev/null"
            vwall=$wall
            [ -z "$vbase" ] && vbase=$vwall
            line=$(printf '%7s | %8s %6s %9s' "$n" "$(mbs "$vwall")" "$(speedup "$vbase" "$vwall")" "$rss")
            if [ -n "${VURO_BASE:-}" ]; then
                measure "'$VURO_BASE' -d -T$n -c '$f' > /dev/null"
                line="$line $(printf '| %8s %9s' "$(mbs "$wall")" "$rss")"
            fi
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
