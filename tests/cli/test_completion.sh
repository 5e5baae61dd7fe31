# The bash completion offers the values of --check, --format and -T, which the command accepts,
# and only compressed files (and directories) when the command line decompresses, tests or
# lists.
. "$(dirname "$0")/lib.sh"
completion=$(dirname "$VURO")/vuro.bash
[ -s "$completion" ] || { echo "FAIL: $completion was not made" >&2; exit 1; }
if ! command -v bash >/dev/null 2>&1; then
    echo "SKIP: no bash" >&2
    exit 77
fi

mkdir dir
: > a.xz; : > b.txz; : > c.lzma; : > d.lz; : > e.tlz; : > plain; : > plain.xzz

# complete WORD...: the completions of the last word of the command line WORD...
complete_line() {
    bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vuro
             printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "' \
        complete "$completion" "$@"
}

# WORDS|EXPECTED: the words typed (the last one being completed) and the sorted completions.
while IFS='|' read -r words expected; do
    # shellcheck disable=SC2086
    got=$(complete_line $words '')
    [ "$got" = "$expected" ] || fail "completion of '$words ': '$got', expected '$expected'"
done <<CASES
vuro --check|crc32 crc64 none sha256 |
vuro -C|crc32 crc64 none sha256 |
vuro --format|auto lzip lzma raw xz |
vuro -dc|a.xz b.txz c.lzma d.lz dir e.tlz |
vuro -t|a.xz b.txz c.lzma d.lz dir e.tlz |
vuro -lv|a.xz b.txz c.lzma d.lz dir e.tlz |
vuro --decompress -k|a.xz b.txz c.lzma d.lz dir e.tlz |
unvuro|a.xz b.txz c.lzma d.lz dir e.tlz |
vurocat -f|a.xz b.txz c.lzma d.lz dir e.tlz |
vuro -k|a.xz b.txz c.lzma d.lz dir e.tlz plain plain.xzz |
vuro -S.lz|a.xz b.txz c.lzma d.lz dir e.tlz plain plain.xzz |
CASES
got=$(complete_line vuro --check=s)
[ "$got" = "--check=sha256 " ] || fail "completion of '--check=s': '$got'"
got=$(complete_line vuro --threads=)
case $got in "--threads=0 --threads=1 "*) ;; *) fail "completion of '--threads=': '$got'" ;; esac

# Every value offered is one the command takes.
: > empty
for value in $(complete_line vuro --check ''); do
    run 0 "--check=$value" "$VURO" -c "--check=$value" empty
done
for value in $(complete_line vuro -T ''); do
    run 0 "-T $value" "$VURO" -c -T "$value" empty
done
for value in $(complete_line vuro --format ''); do
    # raw needs no suffix on standard output; lzip is read only.
    if [ "$value" = lzip ]; then
        run 1 "--format=lzip compressing" "$VURO" -c --format=lzip empty
    else
        run 0 "--format=$value" "$VURO" -c "--format=$value" empty
    fi
done
finish
