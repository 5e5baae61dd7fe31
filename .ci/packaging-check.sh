#!/bin/sh
# Installs vuro into a temporary prefix and builds small C programs against the installed tree,
# once through pkg-config and once through find_package(vuro), each with the shared and the
# static library, then runs them. The consumer is examples/roundtrip.c, so the example in the
# README is known to compile and work.
# Usage: .ci/packaging-check.sh [BUILD_DIR]   (default: build/packaging)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/packaging}
work=$(mktemp -d "${TMPDIR:-/tmp}/vuro-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix
jobs=${JOBS:-4}

step() { printf '== %s\n' "$*"; }
failed=0
# Runs a consumer; a failure is counted so that every consumer still gets its turn.
try() {
    "$@" || { echo "FAILED: $*"; failed=$((failed + 1)); }
}

step "configure, build and install into $prefix"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVURO_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
cmake --install "$build" >/dev/null

step "installed files"
(cd "$prefix" && find . -type f -o -type l | sort)
libdir=$(dirname "$(find "$prefix" -name libvuro.a | head -1)")
for f in "$prefix/include/vuro.h" "$libdir/libvuro.a" "$libdir/libvuro.so" "$libdir/libvuro.so.5" \
         "$libdir/pkgconfig/vuro.pc" "$libdir/cmake/vuro/vuroConfig.cmake" \
         "$libdir/cmake/vuro/vuroConfigVersion.cmake" "$libdir/cmake/vuro/vuroTargets.cmake" \
         "$prefix/bin/vuro" "$prefix/bin/unvuro" "$prefix/bin/vurocat"; do
    [ -e "$f" ] || { echo "missing: $f"; exit 1; }
done
[ -L "$libdir/libvuro.so" ] && [ -L "$libdir/libvuro.so.5" ] || {
    echo "libvuro.so and libvuro.so.5 must be symbolic links to the versioned file"; exit 1; }

step "the installed command runs without LD_LIBRARY_PATH"
"$prefix/bin/vuro" --version
if "$prefix/bin/vuro" -vV | grep -q '^formats:.* xz'; then
    "$prefix/bin/vuro" -c "$root/tests/fixtures/text64k" > "$work/t.xz"
    "$prefix/bin/vurocat" "$work/t.xz" | cmp - "$root/tests/fixtures/text64k"
    cp "$work/t.xz" "$work/u.xz" && "$prefix/bin/unvuro" "$work/u.xz" &&
        cmp "$work/u" "$root/tests/fixtures/text64k"
    echo "vuro, unvuro and vurocat work"
fi

step "pkg-config consumer (shared)"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --modversion vuro
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc_shared" "$root/examples/roundtrip.c" \
   $(pkg-config --cflags --libs vuro) -Wl,-rpath,"$libdir"
try "$work/pc_shared"

step "pkg-config consumer (static)"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc_static" "$root/examples/roundtrip.c" \
   $(pkg-config --cflags vuro) "$libdir/libvuro.a" $(pkg-config --static --libs-only-other vuro)
if objdump -p "$work/pc_static" | grep -q 'NEEDED.*libvuro'; then
    echo "the static consumer depends on libvuro.so"; exit 1
fi
try "$work/pc_static"

step "find_package(vuro) consumer (vuro::vuro and vuro::vuro_static)"
mkdir -p "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(vuro_consumer C)
find_package(vuro 5 REQUIRED)
add_executable(roundtrip_shared "$root/examples/roundtrip.c")
target_link_libraries(roundtrip_shared PRIVATE vuro::vuro)
add_executable(roundtrip_static "$root/examples/roundtrip.c")
target_link_libraries(roundtrip_static PRIVATE vuro::vuro_static)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      >/dev/null
cmake --build "$work/consumer/build" >/dev/null
try "$work/consumer/build/roundtrip_shared"
try "$work/consumer/build/roundtrip_static"

if [ "$failed" -ne 0 ]; then
    echo "packaging check FAILED ($failed consumer(s))"
    exit 1
fi
step "packaging check passed"
