# The manual page and the bash completion, made at build time, cover every option in the
# table of the command (-o/--output, -r/--recursive and --json among them), and the help lists
# every option that has help text.
. "$(dirname "$0")/lib.sh"
dir=$(dirname "$VURO")
man=$dir/vuro.1
completion=$dir/vuro.bash
[ -s "$man" ] && [ -s "$completion" ] || { echo "FAIL: $man or $completion was not made" >&2; exit 1; }

"$VURO" --dump-options > table || fail "--dump-options: exit status"
[ -s table ] || fail "--dump-options printed nothing"
"$VURO" --help > help || fail "--help: exit status"
# Tabs are white space to read, so empty fields would merge: split at '|' instead.
awk -F '\t' -v OFS='|' '{ $1 = $1; print }' table > rows
while IFS='|' read -r id short long arg argname text; do
    if [ -n "$short" ]; then
        grep -q -F -e "-$short " -e "-$short\"" "$completion" || fail "completion lacks -$short"
    fi
    [ -n "$long" ] || continue
    grep -q -F -e "--$long " -e "--$long\"" "$completion" || fail "completion lacks --$long"
    # Aliases (no help) are listed beside their option in the manual, not in --help.
    grep -q -F -e "\\fB\\-\\-$(echo "$long" | sed 's/-/\\-/g')\\fR" "$man" ||
        fail "manual page lacks --$long"
    if [ -n "$text" ]; then
        grep -q -F -e "--$long" help || fail "--help lacks --$long"
    fi
done < rows
grep -q VURO_DEFAULTS "$man" || fail "manual page lacks VURO_DEFAULTS"
# What the table's one-line texts cannot hold: what -lv and -lvv show, the size syntax.
for words in "-lvv adds" "-lv also" "With --json" "k, m or g"; do
    grep -q -F -- "$words" help || fail "--help does not say '$words'"
done
if command -v groff >/dev/null 2>&1; then
    warnings=$(LC_ALL=C groff -man -ww -z "$man" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
fi
if command -v bash >/dev/null 2>&1; then
    bash -n "$completion" || fail "the completion is not valid bash"
    words=$(bash -c ". '$completion'; COMP_WORDS=(vuro --sin); COMP_CWORD=1; _vuro; echo \"\${COMPREPLY[*]}\"")
    [ "$words" = --single-stream ] || fail "completion of --sin: '$words'"
fi
finish
