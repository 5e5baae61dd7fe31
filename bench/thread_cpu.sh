#!/bin/sh
# CPU seconds per thread of one compression, vuro against 7zz given the same LZMA2 settings and
# Block size: where a Block's encoder and its match-finder thread spend their time, and whether
# the two sides of each tool's pipeline are balanced. The wall time of such a pipeline is about
# its busiest thread's CPU time, so this shows whether a gap in wall time comes from balance or
# from CPU per byte.
#
# Usage: bench/thread_cpu.sh VURO FILE [options]
#   --presets "6 9"   presets (each with its 7zz mapping, as in bench/wall.sh; as there, vuro
#                     reads the file as its input and so fits a larger dictionary to it)
#   --cores LIST      run both tools under taskset -c LIST (default: 0-3)
#   --runs N          runs per tool (alternating; each run's threads are printed)
# Needs perf. Threads are listed by CPU seconds, busiest first, from cpu-clock samples at
# 1000 Hz; threads with under 1% of the samples are left out.
set -eu
vuro=$1
file=$2
shift 2
presets="6 9"
cores=0-3
runs=1
while [ $# -gt 0 ]; do
    case $1 in
        --presets) presets=$2; shift ;;
        --cores) cores=$2; shift ;;
        --runs) runs=$2; shift ;;
        *) echo "bench/thread_cpu.sh: unknown option $1" >&2; exit 1 ;;
    esac
    shift
done
command -v perf >/dev/null 2>&1 || { echo "bench/thread_cpu.sh: needs perf" >&2; exit 1; }
have7zz=0
command -v 7zz >/dev/null 2>&1 && have7zz=1

# shellcheck source=bench/peer_settings.sh
. "$(dirname "$0")/peer_settings.sh"

data=$(mktemp)
trap 'rm -f "$data" "$data.old"' EXIT

# threads LABEL COMMAND...: runs the command under perf and prints its threads' CPU seconds.
threads() {
    label=$1
    shift
    perf record -q -e cpu-clock -F 1000 -o "$data" -- taskset -c "$cores" "$@" \
        < "$file" > /dev/null 2> /dev/null
    perf report -i "$data" --no-children --sort pid -n --stdio 2> /dev/null |
        awk -v label="$label" '
            /^#/ || NF < 3 { next }
            { total += $2; share = $1; sub(/%/, "", share)
              if (share + 0 >= 1) line = line sprintf(" %6.2f", $2 / 1000) }
            END { printf "%-10s total %6.2f s | threads:%s\n", label, total / 1000, line }'
}

printf 'CPU seconds per thread, %s, cores %s\n' "$(basename "$file")" "$cores"
for p in $presets; do
    m0="lzma2:$(settings "$p"):lc=3:lp=0:pb=2"
    k=0
    while [ "$k" -lt "$runs" ]; do
        threads "vuro -$p" "$vuro" -"$p" -c
        if [ "$have7zz" = 1 ]; then
            threads "7zz -$p" 7zz a -txz "-m0=$m0" "-ms=$(block_size "$p")" -bd -si -so dummy
        fi
        k=$((k + 1))
    done
done
