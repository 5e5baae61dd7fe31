#!/bin/sh
# Makes sure Debian's Python and the modules the package builds with (pybind11, setuptools,
# wheel, venv) and is tested with (pytest, fsspec, Dask, distributed, numpy) are installed; on
# Debian and Ubuntu what is missing is installed with apt-get (through sudo when not root).
# Usage: sh python/prerequisites.sh [NAME]   (NAME: the script shown in messages)
set -eu
who=${1:-prerequisites.sh}
packages="python3-pybind11 python3-setuptools python3-wheel python3-venv python3-pytest
python3-fsspec python3-dask python3-distributed python3-numpy"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
[ -n "$missing" ] || exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if command -v apt-get >/dev/null 2>&1; then
    echo "$who: installing$missing" >&2
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        $missing >&2 && exit 0
fi
echo "$who: missing Python packages; install:$missing" >&2
exit 1
