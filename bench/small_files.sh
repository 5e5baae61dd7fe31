#!/bin/sh
# Many small files: wall time of `vuro -k -1` on 500 files of 2 KB, with and without --no-sync
# (the fsync of each output file and its directory is most of the time on most disks).
# Usage: sh bench/small_files.sh [VURO]   (default: build/release/cli/vuro)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
vuro=${1:-$root/build/release/cli/vuro}
work=$(mktemp -d "${TMPDIR:-/tmp}/vuro-small-files.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
i=0
while [ "$i" -lt 500 ]; do
    head -c 2000 "$root/tests/fixtures/text64k" > "f$i"
    i=$((i + 1))
done
seconds() {
    start=$(date +%s.%N)
    "$vuro" -k -1 "$@" f*
    end=$(date +%s.%N)
    rm -f ./*.xz
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}
for run in 1 2 3; do
    echo "run $run: default $(seconds) s, --no-sync $(seconds --no-sync) s"
done
