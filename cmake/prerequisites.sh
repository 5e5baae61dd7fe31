#!/bin/sh
# Makes sure the tools to build vuro are there: CMake, Ninja (or make), C and C++ compilers and,
# with --tests, GoogleTest. On Debian and Ubuntu what is missing is installed with apt-get (through
# sudo when not root); where that cannot be done, one line names the packages and the exit
# status is 1.
# Usage: sh cmake/prerequisites.sh [--tests] [NAME]   (NAME: the script shown in messages)
set -eu
tests=0
[ "${1:-}" = --tests ] && { tests=1; shift; }
who=${1:-prerequisites.sh}

have() { command -v "$1" >/dev/null 2>&1; }
have_gtest() {
    for f in /usr/include/gtest/gtest.h /usr/local/include/gtest/gtest.h \
             /usr/src/googletest/CMakeLists.txt; do
        [ -e "$f" ] && return 0
    done
    return 1
}

missing=""
have cmake || missing="$missing cmake"
have ninja || missing="$missing ninja-build"
# The compilers named in CC and CXX, else GCC, the compiler Debian builds with.
cc=${CC:-gcc}
cxx=${CXX:-g++}
have "${cc%% *}" && have "${cxx%% *}" || missing="$missing g++"
[ "$tests" = 0 ] || have_gtest || missing="$missing libgtest-dev"
[ -n "$missing" ] || exit 0

# Without Ninja, Makefiles do as well.
needed=$missing
if [ "$missing" = " ninja-build" ] && have make; then
    needed=""
fi

stop() {
    echo "$who: missing build tools; install the packages:$missing (for example: sudo apt-get install$missing)" >&2
    exit 1
}

sudo=""
if ! have apt-get; then
    [ -z "$needed" ] && exit 0
    stop
fi
if [ "$(id -u)" -ne 0 ]; then
    if have sudo; then sudo=sudo; else [ -z "$needed" ] && exit 0; stop; fi
fi
echo "$who: installing$missing" >&2
if $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2 &&
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        $missing >&2; then
    exit 0
fi
[ -z "$needed" ] && exit 0
stop
