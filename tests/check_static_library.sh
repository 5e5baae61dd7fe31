#!/bin/sh
# Checks that the static library defines no global symbol besides vuro_*: its internals must not
# clash with the names of the programs that link it.
# Usage: check_static_library.sh ARCHIVE [NM]
set -eu
archive=$1
nm=${2:-nm}

symbols=$("$nm" -g --defined-only "$archive")
leaks=$(echo "$symbols" | awk 'NF >= 3 { print $3 }' | grep -v '^vuro_' || true)
if [ -n "$leaks" ]; then
    echo "global symbols besides vuro_* in $archive:"
    echo "$leaks"
    exit 1
fi
echo "$archive: defines $(echo "$symbols" | grep -c ' vuro_' || true) vuro_* symbols and nothing else"
