#!/bin/sh
# Installs vuro into a temporary prefix and builds small C programs against the installed tree,
# once through pkg-config and once through find_package(vuro), each with the shared and the
# static library, then runs them. The consumers are examples/roundtrip.c, examples/threaded.c and
# examples/random_access.c, so the examples in the README and the header are known to compile
# and work.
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
      -DVURO_INSTALL_RPATH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
cmake --install "$build" >/dev/null

step "installed files"
(cd "$prefix" && find . -type f -o -type l | sort)
libdir=$(dirname "$(find "$prefix" -name libvuro.a | head -1)")
for f in "$prefix/include/vuro.h" "$libdir/libvuro.a" "$libdir/libvuro.so" "$libdir/libvuro.so.5" \
         "$libdir/pkgconfig/vuro.pc" "$libdir/cmake/vuro/vuroConfig.cmake" \
         "$libdir/cmake/vuro/vuroConfigVersion.cmake" "$libdir/cmake/vuro/vuroTargets.cmake" \
         "$prefix/bin/vuro" "$prefix/bin/unvuro" "$prefix/bin/vurocat" \
         "$prefix/share/man/man1/vuro.1" "$prefix/share/bash-completion/completions/vuro"; do
    [ -e "$f" ] || { echo "missing: $f"; exit 1; }
done
# Everything installed is known to CMake (uninstallers and packagers go by the manifest).
for f in bin/unvuro bin/vurocat share/man/man1/vuro.1 share/bash-completion/completions/vuro; do
    grep -q -x -F "$prefix/$f" "$build/install_manifest.txt" || {
        echo "$f is installed but not in install_manifest.txt"; exit 1; }
done
[ "$(readlink "$prefix/bin/unvuro")" = vuro ] && [ "$(readlink "$prefix/bin/vurocat")" = vuro ] || {
    echo "unvuro and vurocat must be links to vuro"; exit 1; }
# The exported targets name the include directory once.
if grep 'INTERFACE_INCLUDE_DIRECTORIES' "$libdir/cmake/vuro/vuroTargets.cmake" | grep -q ';'; then
    echo "the exported targets list more than one include directory:"
    grep 'INTERFACE_INCLUDE_DIRECTORIES' "$libdir/cmake/vuro/vuroTargets.cmake"
    exit 1
fi

step "no RUNPATH in installed binaries unless asked for"
for f in "$prefix/bin/vuro" "$libdir/libvuro.so"; do
    if objdump -p "$f" | grep -q -E '^ *(RUNPATH|RPATH) '; then
        echo "$f has a run path:"; objdump -p "$f" | grep -E '^ *(RUNPATH|RPATH) '; exit 1
    fi
done
[ -L "$libdir/libvuro.so" ] && [ -L "$libdir/libvuro.so.5" ] || {
    echo "libvuro.so and libvuro.so.5 must be symbolic links to the versioned file"; exit 1; }

step "the installed command runs"
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$prefix/bin/vuro" --version
if "$prefix/bin/vuro" -vV | grep -q '^formats:.* xz'; then
    "$prefix/bin/vuro" -c "$root/tests/fixtures/text64k" > "$work/t.xz"
    "$prefix/bin/vurocat" "$work/t.xz" | cmp - "$root/tests/fixtures/text64k"
    cp "$work/t.xz" "$work/u.xz" && "$prefix/bin/unvuro" "$work/u.xz" &&
        cmp "$work/u" "$root/tests/fixtures/text64k"
    echo "vuro, unvuro and vurocat work"
fi
unset LD_LIBRARY_PATH

step "-DVURO_INSTALL_RPATH=ON: the installed command runs without LD_LIBRARY_PATH"
cmake "$build" -DVURO_INSTALL_RPATH=ON >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
cmake --install "$build" --prefix "$work/rpath-prefix" >/dev/null
"$work/rpath-prefix/bin/vuro" --version >/dev/null || {
    echo "with VURO_INSTALL_RPATH=ON the command must find its library"; exit 1; }
cmake "$build" -DVURO_INSTALL_RPATH=OFF >/dev/null

step "as a subproject, only the library is built by default"
mkdir -p "$work/parent"
cat > "$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(vuro_parent C CXX)
add_subdirectory("$root" vuro)
CMAKE
cmake -S "$work/parent" -B "$work/parent/build" -G Ninja >/dev/null
grep -q '^VURO_BUILD_TESTS:BOOL=OFF' "$work/parent/build/CMakeCache.txt" &&
    grep -q '^VURO_BUILD_CLI:BOOL=OFF' "$work/parent/build/CMakeCache.txt" || {
    echo "a parent project must not get vuro's tests and command by default"; exit 1; }

step "pkg-config consumer (shared)"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --modversion vuro
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc_shared" "$root/examples/roundtrip.c" \
   $(pkg-config --cflags --libs vuro) -Wl,-rpath,"$libdir"
try "$work/pc_shared"

step "pkg-config consumer: the random-access example reads a range through the Index"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/random_access" "$root/examples/random_access.c" \
   $(pkg-config --cflags --libs vuro) -Wl,-rpath,"$libdir"
LD_LIBRARY_PATH="$libdir" "$prefix/bin/vuro" -T2 --block-size=16K -c "$root/tests/fixtures/text64k" \
    > "$work/blocks.xz"
dd if="$root/tests/fixtures/text64k" bs=1 skip=20000 count=30000 2>/dev/null > "$work/range.want"
try sh -c "'$work/random_access' '$work/blocks.xz' 20000 30000 | cmp - '$work/range.want'"

step "pkg-config consumer: the threaded example compresses and decompresses on four threads"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/threaded" "$root/examples/threaded.c" \
   $(pkg-config --cflags --libs vuro) -Wl,-rpath,"$libdir"
try "$work/threaded"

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
