#!/bin/sh
# Checks the boundary of the shared library: the SONAME carries the major version, only vuro_*
# symbols are exported, and nothing beyond the C library and POSIX threads is needed at run time.
# Usage: check_shared_library.sh LIBRARY [NM] [OBJDUMP]
set -eu
lib=$1
nm=${2:-nm}
objdump=${3:-objdump}
status=0

soname=$("$objdump" -p "$lib" | awk '$1 == "SONAME" { print $2 }')
if [ "$soname" != "libvuro.so.5" ]; then
    echo "SONAME is '$soname', expected libvuro.so.5"
    status=1
fi

needed=$("$objdump" -p "$lib" | awk '$1 == "NEEDED" { print $2 }')
for dep in $needed; do
    case "$dep" in
        libc.so.*|libpthread.so.*|ld-linux*) ;;
        *) echo "unexpected run-time dependency: $dep"; status=1 ;;
    esac
done

exports=$("$nm" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' |
          grep -v -E '^(vuro_|_init$|_fini$|_edata$|_end$|__bss_start$)' || true)
if [ -n "$exports" ]; then
    echo "symbols exported besides vuro_*:"
    echo "$exports"
    status=1
fi

count=$("$nm" -D --defined-only "$lib" | grep -c ' vuro_' || true)
echo "$lib: SONAME $soname, needs: $(echo $needed), exports $count vuro_* functions"
exit $status
