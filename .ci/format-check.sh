#!/bin/sh
# Fails when a C or C++ source file differs from the project's clang-format style.
set -eu
cd "$(dirname "$0")/.."
status=0
for f in $(git ls-files '*.c' '*.cpp' '*.h'); do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
        echo "not formatted: $f (run clang-format -i $f)"
        status=1
    fi
done
exit $status
