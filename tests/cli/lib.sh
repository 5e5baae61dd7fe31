# Shared helpers of the command's end-to-end tests. Each test_*.sh is run as
#   sh test_NAME.sh PATH/TO/vuro FIXTURES_DIR
# and exits 0 (pass), 1 (failures, listed on stderr) or 77 (skipped: the build lacks something).
set -u
VURO=$1
FIX=$2
case $VURO in /*) ;; *) VURO=$(pwd)/$VURO ;; esac
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vuro-cli-test.XXXXXX")
trap 'chmod -R u+rwx "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
FAILURES=0

fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}

# True when this build both writes and reads FORMAT (xz, lzma, raw) or, with "decode", reads it.
have_format() {
    line=$("$VURO" -vV | sed -n 's/^formats: //p')
    for word in $(echo "$line" | sed 's/([^)]*)//g'); do
        if [ "$word" = "$1" ]; then
            case $line in
                *"$1 (decode only)"*) [ "${2:-}" = decode ] && return 0; return 1 ;;
                *"$1 (encode only)"*) [ "${2:-}" = encode ] && return 0; return 1 ;;
            esac
            return 0
        fi
    done
    return 1
}

require_format() {
    if ! have_format "$@"; then
        echo "SKIP: this build does not support the $1 format${2:+ ($2)}" >&2
        exit 77
    fi
}

# run EXPECTED_STATUS DESCRIPTION COMMAND...: runs COMMAND with stdout in ./out and stderr in
# ./err and checks the exit status.
run() {
    expected=$1
    what=$2
    shift 2
    "$@" >out 2>err
    status=$?
    if [ "$status" != "$expected" ]; then
        fail "$what: exit status $status, expected $expected; stderr: $(cat err)"
        return 1
    fi
    return 0
}

# expect_err DESCRIPTION TEXT: the last run's stderr contains TEXT.
expect_err() {
    grep -q -F -- "$2" err || fail "$1: stderr lacks '$2': $(cat err)"
}

same() {
    cmp -s "$2" "$3" || fail "$1: $2 and $3 differ"
}

# No temporary output files (".NAME.XXXXXX") are left in directory $2.
no_temp_files() {
    left=$(find "${2:-.}" -maxdepth 1 -name '.*.??????' -type f)
    [ -z "$left" ] || fail "$1: temporary files left behind: $left"
}

mtime() { stat -c %Y "$1"; }
mode() { stat -c %a "$1"; }

finish() {
    if [ "$FAILURES" -ne 0 ]; then
        echo "$FAILURES failure(s)" >&2
        exit 1
    fi
    exit 0
}
