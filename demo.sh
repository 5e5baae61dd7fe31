#!/bin/sh
# Builds the vuro command (Release) and compresses and decompresses a sample file with it,
# printing ratio and speed. Usage: ./demo.sh [FILE] [PRESET]   (default: tests/fixtures/text1m, 6)
set -eu
root=$(cd "$(dirname "$0")" && pwd)
build=$root/build/demo
sample=${1:-$root/tests/fixtures/text1m}
preset=${2:-6}

# A fresh machine gets its build tools first (or a line naming what to install).
sh "$root/cmake/prerequisites.sh" "$0"
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# A build directory keeps the generator it was made with.
[ -f "$build/CMakeCache.txt" ] && generator=""

echo "== building vuro (Release) in build/demo"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=Release -DVURO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vuro_cli -j "${JOBS:-4}" >/dev/null
vuro=$build/cli/vuro
"$vuro" --version

work=$build/sample
rm -rf "$work"
mkdir -p "$work"
name=$(basename "$sample")
cp "$sample" "$work/$name"
chmod u+w "$work/$name"
cp "$work/$name" "$work/$name.orig"
cd "$work"

echo "== compress: vuro -v -$preset $name   ($name -> $name.xz, the input is removed)"
"$vuro" -v "-$preset" "$name"
echo "== test:       vuro -v -t $name.xz"
"$vuro" -v -t "$name.xz"
echo "== decompress: vuro -v -d $name.xz   ($name.xz -> $name)"
"$vuro" -v -d "$name.xz"
if cmp -s "$name" "$name.orig"; then
    echo "== round trip OK: $name is identical to the original"
else
    echo "== round trip FAILED: $name differs from the original"
    exit 1
fi
