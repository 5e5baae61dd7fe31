#!/bin/sh
# Wall time as users wait for it: one file compressed with each tool's default threads, vuro
# against 7zz given the same LZMA2 settings and the same Block size, and plzip at its defaults.
# Prints wall-clock seconds, CPU seconds (user + system, all threads) and the output size.
#
# Usage: bench/wall.sh VURO CPUTIME CORPUS_DIR WORK_DIR [options]
#   --sizes "4 16"      file sizes in MiB (add 64 and 256 for the large files)
#   --presets "1 6 9"   presets
#   --files "text x86 binary"  text: C headers; x86: machine code; binary: ICU data tables
#   --runs 1            runs per cell (median)
# The files are the corpus files (binary: the ICU data library) repeated to the size. The runs
# of the tools alternate, so that they see the same machine load; compare columns of one run.
# "wall x" is 7zz's wall time over vuro's: above 1 means vuro finishes first.
set -eu
vuro=$1
cputime=$2
corpus=$3
work=$4
shift 4
sizes="4 16"
presets="1 6 9"
files="text x86 binary"
runs=1
while [ $# -gt 0 ]; do
    case $1 in
        --sizes) sizes=$2; shift ;;
        --presets) presets=$2; shift ;;
        --files) files=$2; shift ;;
        --runs) runs=$2; shift ;;
        *) echo "bench/wall.sh: unknown option $1" >&2; exit 1 ;;
    esac
    shift
done
mkdir -p "$work"

# settings PRESET: the 7zz method string with vuro's options for the preset.
settings() {
    case $1 in
        1) echo "d=1m:fb=128:mc=8:mf=hc4:a=0" ;;
        6) echo "d=8m:fb=64:mc=48:mf=bt4:a=1" ;;
        9) echo "d=64m:fb=64:mc=48:mf=bt4:a=1" ;;
        *) echo "bench/wall.sh: no 7zz mapping for preset $1" >&2; exit 1 ;;
    esac
}
# block_size PRESET: vuro's default Block size, three times the dictionary (at least 1 MiB).
block_size() {
    case $1 in
        1) echo 3m ;;
        6) echo 24m ;;
        9) echo 192m ;;
    esac
}

source_of() {
    case $1 in
        binary) echo /usr/lib/x86_64-linux-gnu/libicudata.so.72.1 ;;
        *) echo "$corpus/$1" ;;
    esac
}

now() { date +%s.%N; }

# measure COMMAND...: runs it under cputime; appends "wall cpu" to $work/t.
measure() {
    t0=$(now)
    "$cputime" "$@" 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
    t1=$(now)
    c=$(sed -n 's/^cputime //p' "$work/err")
    awk -v a="$t0" -v b="$t1" -v c="$c" 'BEGIN { printf "%.3f %.3f\n", b - a, c }' >> "$work/t.$tool"
}

# median_of TOOL COLUMN
median_of() {
    awk -v k="$2" '{ print $k }' "$work/t.$1" | sort -g | awk '{ v[NR] = $1 }
        END { printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

have7zz=0
haveplzip=0
command -v 7zz >/dev/null 2>&1 && have7zz=1
command -v plzip >/dev/null 2>&1 && haveplzip=1

echo "wall time as users wait: default threads ($(nproc) processors), medians of $runs runs"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %4s %3s | %6s %6s %9s' file MiB lvl "vuro s" cpu size
[ "$have7zz" = 1 ] && printf ' | %6s %6s %9s | %6s %6s' "7zz s" cpu size "wall x" "size"
[ "$haveplzip" = 1 ] && printf ' | %7s %6s %9s' "plzip s" cpu size
echo
for f in $files; do
    origin=$(source_of "$f")
    [ -s "$origin" ] || { echo "bench/wall.sh: no $origin" >&2; continue; }
    for mib in $sizes; do
        src=$work/$f.$mib
        if [ ! -s "$src" ]; then
            while :; do cat "$origin"; done 2>/dev/null | head -c "$((mib * 1048576))" > "$src"
        fi
        for p in $presets; do
            m0="lzma2:$(settings "$p"):lc=3:lp=0:pb=2"
            rm -f "$work/t.vuro" "$work/t.7zz" "$work/t.plzip"
            k=0
            while [ "$k" -lt "$runs" ]; do
                tool=vuro
                measure -i "$src" -o "$work/out.xz" "$vuro" -"$p" -T0 -c
                if [ "$have7zz" = 1 ]; then
                    tool=7zz
                    rm -f "$work/out7.xz"
                    measure -o /dev/null 7zz a -txz "-m0=$m0" "-ms=$(block_size "$p")" -bd -y \
                        "$work/out7.xz" "$src"
                fi
                if [ "$haveplzip" = 1 ]; then
                    tool=plzip
                    measure -i "$src" -o "$work/out.lz" plzip -"$p" -c
                fi
                k=$((k + 1))
            done
            "$vuro" -dc "$work/out.xz" | cmp -s - "$src" ||
                { echo "bench/wall.sh: vuro -$p did not round-trip $f" >&2; exit 1; }
            vs=$(stat -c %s "$work/out.xz")
            line=$(printf '%-6s %4s %3s | %6s %6s %9s' "$f" "$mib" "$p" "$(median_of vuro 1)" \
                "$(median_of vuro 2)" "$vs")
            if [ "$have7zz" = 1 ]; then
                ss=$(stat -c %s "$work/out7.xz")
                ratio=$(awk -v a="$(median_of 7zz 1)" -v b="$(median_of vuro 1)" \
                    'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
                sr=$(awk -v a="$vs" -v b="$ss" 'BEGIN { printf "%.4f", a / b }')
                line="$line $(printf '| %6s %6s %9s | %6s %6s' "$(median_of 7zz 1)" \
                    "$(median_of 7zz 2)" "$ss" "$ratio" "$sr")"
            fi
            if [ "$haveplzip" = 1 ]; then
                line="$line $(printf '| %7s %6s %9s' "$(median_of plzip 1)" \
                    "$(median_of plzip 2)" "$(stat -c %s "$work/out.lz")")"
            fi
            echo "$line"
        done
    done
done
