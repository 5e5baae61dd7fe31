#!/bin/sh
# The Python package: installs Debian's Python modules it builds and is tested with, makes a
# fresh virtual environment exactly as the README says (offline: Debian's packages are seen
# through --system-site-packages), installs the package from this checkout and runs its tests.
# The vuro command the tests compare with is the one ./test.sh built, when it is there.
set -eu
cd "$(dirname "$0")/.."

sh python/prerequisites.sh .ci/python.sh

venv=build/python-venv
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
VURO_BUILD_JOBS=${VURO_BUILD_JOBS:-2} "$venv/bin/python" -m pip install --no-build-isolation ./python
[ -x build/release/cli/vuro ] && export VURO_COMMAND="$PWD/build/release/cli/vuro"
# From the checkout's root, so that the installed package is tested, not python/vuro.
"$venv/bin/python" -m pytest -q -p no:cacheprovider python/tests
