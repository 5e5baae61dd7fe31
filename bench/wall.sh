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
#   --threads N         N threads for every tool (vuro -TN, 7zz -mmt=N, plzip -nN) instead of
#                       each tool's default
#   --cores LIST        run every tool under taskset -c LIST (the same cores for all)
#   --baseline VURO2    also time another vuro build in the same runs ("base s" column)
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
threads=""
cores=""
baseline=""
while [ $# -gt 0 ]; do
    case $1 in
        --sizes) sizes=$2; shift ;;
        --presets) presets=$2; shift ;;
        --files) files=$2; shift ;;
        --runs) runs=$2; shift ;;
        --threads) threads=$2; shift ;;
        --cores) cores=$2; shift ;;
        --baseline) baseline=$2; shift ;;
        *) echo "bench/wall.sh: unknown option $1" >&2; exit 1 ;;
    esac
    shift
done
mkdir -p "$work"

# shellcheck source=bench/peer_settings.sh
. "$(dirname "$0")/peer_settings.sh"

source_of() {
    case $1 in
        binary) echo /usr/lib/x86_64-linux-gnu/libicudata.so.72.1 ;;
        *) echo "$corpus/$1" ;;
    esac
}

now() { date +%s.%N; }

# measure COMMAND...: runs it under cputime (on the chosen cores); appends "wall cpu" to
# $work/t.$tool.
measure() {
    t0=$(now)
    if [ -n "$cores" ]; then
        taskset -c "$cores" "$cputime" "$@" 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
    else
        "$cputime" "$@" 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
    fi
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

vuro_t=-T0
mmt=""
plzip_n=""
if [ -n "$threads" ]; then
    vuro_t=-T$threads
    mmt=-mmt=$threads
    plzip_n=-n$threads
fi
echo "wall time as users wait: ${threads:-default} threads (${cores:-all $(nproc)} processors), medians of $runs runs"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %4s %3s | %6s %6s %9s' file MiB lvl "vuro s" cpu size
[ -n "$baseline" ] && printf ' | %6s %6s %6s' "base s" cpu "x"
[ "$have7zz" = 1 ] && printf ' | %6s %6s %9s | %6s %6s' "7zz s" cpu size "wall x" "size"
[ "$haveplzip" = 1 ] && printf ' | %7s %6s %9s' "plzip s" cpu size
echo
for f in $files; do
    origin=$(source_of "$f")
    [ -s "$origin" ] || { echo "bench/wall.sh: no $origin" >&2; continue; }
    for mib in $sizes; do
        src=$work/$f.$mib
        if [ ! -s "$src" ]; then
            # The loop ends when head has enough and cat fails on the closed pipe.
            while cat "$origin"; do :; done 2>/dev/null | head -c "$((mib * 1048576))" > "$src"
        fi
        for p in $presets; do
            m0="lzma2:$(settings "$p"):lc=3:lp=0:pb=2"
            rm -f "$work/t.vuro" "$work/t.base" "$work/t.7zz" "$work/t.plzip"
            k=0
            while [ "$k" -lt "$runs" ]; do
                tool=vuro
                measure -i "$src" -o "$work/out.xz" "$vuro" -"$p" "$vuro_t" -c
                if [ -n "$baseline" ]; then
                    tool=base
                    measure -i "$src" -o "$work/outb.xz" "$baseline" -"$p" "$vuro_t" -c
                fi
                if [ "$have7zz" = 1 ]; then
                    tool=7zz
                    rm -f "$work/out7.xz"
                    # shellcheck disable=SC2086
                    measure -o /dev/null 7zz a -txz "-m0=$m0" "-ms=$(block_size "$p")" $mmt -bd \
                        -y "$work/out7.xz" "$src"
                fi
                if [ "$haveplzip" = 1 ]; then
                    tool=plzip
                    # shellcheck disable=SC2086
                    measure -i "$src" -o "$work/out.lz" plzip -"$p" $plzip_n -c
                fi
                k=$((k + 1))
            done
            "$vuro" -dc "$work/out.xz" | cmp -s - "$src" ||
                { echo "bench/wall.sh: vuro -$p did not round-trip $f" >&2; exit 1; }
            vs=$(stat -c %s "$work/out.xz")
            line=$(printf '%-6s %4s %3s | %6s %6s %9s' "$f" "$mib" "$p" "$(median_of vuro 1)" \
                "$(median_of vuro 2)" "$vs")
            if [ -n "$baseline" ]; then
                cmp -s "$work/out.xz" "$work/outb.xz" ||
                    { echo "bench/wall.sh: the baseline wrote other bytes for $f -$p" >&2; exit 1; }
                bx=$(awk -v a="$(median_of base 1)" -v b="$(median_of vuro 1)" \
                    'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
                line="$line $(printf '| %6s %6s %6s' "$(median_of base 1)" "$(median_of base 2)" "$bx")"
            fi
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
