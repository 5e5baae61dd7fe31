#!/bin/sh
# One version everywhere: the build's, the one the library and the command report, and the
# heading of the newest CHANGELOG entry, which is the release being built.
# Usage: check_release_version.sh PROJECT_VERSION CHANGELOG [VURO]
set -eu
version=$1
changelog=$2
vuro=${3:-}
status=0

heading=$(grep -m1 '^## ' "$changelog" || true)
if [ "$heading" != "## $version" ]; then
    echo "the newest CHANGELOG heading is '$heading', expected '## $version'"
    status=1
fi
if [ -n "$vuro" ]; then
    printed=$("$vuro" --version)
    expected=$(printf 'vuro %s\nlibvuro %s' "$version" "$version")
    if [ "$printed" != "$expected" ]; then
        echo "vuro --version prints '$printed', expected '$expected'"
        status=1
    fi
fi
exit $status
