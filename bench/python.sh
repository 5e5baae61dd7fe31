#!/bin/sh
# The Python package against the vuro command on the same 64 MiB (the corpus's text and x86
# files): compression and decompression throughput as whole processes, seeking through the
# Index, two Python threads compressing at once, and Dask read_text with 1 and 4 workers.
# Usage: bench/python.sh [--quick] [--preset N] [--threads N] [--runs N]
set -eu
cd "$(dirname "$0")/.."
runs=3 preset=6 threads=4
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) runs=1 preset=1 ;;
        --preset) preset=$2; shift ;;
        --threads) threads=$2; shift ;;
        --runs) runs=$2; shift ;;
        *) echo "usage: $0 [--quick] [--preset N] [--threads N] [--runs N]" >&2; exit 2 ;;
    esac
    shift
done

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" --target vuro_cli >/dev/null
sh python/prerequisites.sh bench/python.sh
venv=build/python-venv
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
VURO_BUILD_JOBS=$jobs "$venv/bin/python" -m pip install -q --no-build-isolation ./python

corpus=build/bench/corpus
sh bench/corpus.sh "$PWD/$corpus" >/dev/null
data=build/bench/python-64m
[ -s "$data" ] || cat "$corpus/text" "$corpus/x86" > "$data"
lines=build/bench/python-lines
[ -s "$lines" ] || cat "$corpus/text" "$corpus/text" > "$lines"
"$venv/bin/python" bench/python_bench.py --command build/release/cli/vuro --data "$data" \
    --lines "$lines" --runs "$runs" --preset "$preset" --threads "$threads" \
    --guard "$PWD/python/tests/worker_guard.py"
