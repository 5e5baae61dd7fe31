#!/bin/sh
# vuro against 7-Zip with exactly the same LZMA2 settings: for each preset, 7zz gets the preset's
# dictionary, nice length (fb), search depth (mc), match finder and mode (a=0 fast, a=1 normal).
# Both tools run one thread on the same slice and write one Block (vuro -T1: its threaded mode
# would cut the slice into Blocks of three dictionaries); the runs of the two tools alternate so
# that both see the same machine load. Prints CPU-time medians, the speed ratio and the size ratio.
#
# Usage: bench/same_settings.sh VURO CPUTIME CORPUS_DIR WORK_DIR [RUNS] [PRESETS] [FILES]
#   defaults: RUNS 5, PRESETS "1 6 9 6e 9e", FILES "text x86 binary random"; slices of 16 MiB.
#   binary is the ICU data library (tables), read from the system rather than the corpus.
# "speed" above 1 means vuro is faster; "size" below 1 means vuro's output is smaller.
#   VURO_BASE=PATH (environment) also measure this second vuro binary in the same rounds and add
#   its columns (speed and size against 7zz) to each row, to compare two builds side by side.
set -eu
vuro=$1
cputime=$2
corpus=$3
work=$4
runs=${5:-5}
presets=${6:-1 6 9 6e 9e}
files=${7:-text x86 binary random}
mkdir -p "$work"

# settings PRESET: the 7zz method string for the preset's options.
settings() {
    case $1 in
        1) echo "d=1m:fb=128:mc=8:mf=hc4:a=0" ;;
        6) echo "d=8m:fb=64:mc=48:mf=bt4:a=1" ;;
        9) echo "d=64m:fb=64:mc=48:mf=bt4:a=1" ;;
        6e) echo "d=8m:fb=273:mc=512:mf=bt4:a=1" ;;
        9e) echo "d=64m:fb=273:mc=512:mf=bt4:a=1" ;;
        *) echo "same_settings: no 7zz mapping for preset $1" >&2; exit 1 ;;
    esac
}

source_of() {
    case $1 in
        binary) echo /usr/lib/x86_64-linux-gnu/libicudata.so.72.1 ;;
        *) echo "$corpus/$1" ;;
    esac
}

median() {
    sort -g "$1" | awk '{ v[NR] = $1 }
        END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

cpu() { "$cputime" "$@" 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
        sed -n 's/^cputime //p' "$work/err"; }

base=${VURO_BASE:-}
echo "same settings: 16 MiB slices, one thread, CPU time medians of $runs interleaved runs"
printf '%-7s %-3s | %9s %8s | %9s %8s | %6s %6s' file lvl "vuro MB/s" "vuro B" "7zz MB/s" \
    "7zz B" speed size
[ -n "$base" ] && printf ' | %9s %8s %6s %6s' "base MB/s" "base B" speed size
echo
for f in $files; do
    src=$work/$f.16m
    head -c 16M "$(source_of "$f")" > "$src"
    size=$(stat -c %s "$src")
    for p in $presets; do
        flag=-${p%e}
        [ "$p" != "${p%e}" ] && flag="$flag -e"
        m0="lzma2:$(settings "$p"):lc=3:lp=0:pb=2"
        : > "$work/tv"
        : > "$work/ts"
        : > "$work/tb"
        k=0
        while [ "$k" -lt "$runs" ]; do
            # shellcheck disable=SC2086
            cpu -i "$src" -o "$work/out.xz" "$vuro" -T1 $flag -c >> "$work/tv"
            rm -f "$work/out7.xz"
            cpu -o /dev/null 7zz a -txz -mmt=1 "-m0=$m0" -bd -y "$work/out7.xz" "$src" >> "$work/ts"
            # shellcheck disable=SC2086
            [ -n "$base" ] && cpu -i "$src" -o "$work/outb.xz" "$base" -T1 $flag -c >> "$work/tb"
            k=$((k + 1))
        done
        "$vuro" -d -c < "$work/out.xz" | cmp -s - "$src" ||
            { echo "same_settings: vuro -$p did not round-trip $f" >&2; exit 1; }
        7zz e -so "$work/out.xz" 2>/dev/null | cmp -s - "$src" ||
            { echo "same_settings: 7zz cannot decode vuro -$p on $f" >&2; exit 1; }
        tv=$(median "$work/tv")
        ts=$(median "$work/ts")
        bv=$(stat -c %s "$work/out.xz")
        bs=$(stat -c %s "$work/out7.xz")
        awk -v f="$f" -v p="$p" -v n="$size" -v tv="$tv" -v ts="$ts" -v bv="$bv" -v bs="$bs" \
            'BEGIN { printf "%-7s %-3s | %9.2f %8d | %9.2f %8d | %6.3f %6.4f", f, p,
                     n / tv / 1e6, bv, n / ts / 1e6, bs, ts / tv, bv / bs }'
        if [ -n "$base" ]; then
            tb=$(median "$work/tb")
            bb=$(stat -c %s "$work/outb.xz")
            awk -v n="$size" -v tb="$tb" -v ts="$ts" -v bb="$bb" -v bs="$bs" \
                'BEGIN { printf " | %9.2f %8d %6.3f %6.4f", n / tb / 1e6, bb, ts / tb, bb / bs }'
        fi
        echo
    done
done
