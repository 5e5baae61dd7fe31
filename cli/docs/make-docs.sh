#!/bin/sh
# Makes the manual page and the bash completion of vuro from its options table, as printed by
# `vuro --dump-options`, so that neither can miss an option the command has.
# Usage: make-docs.sh OPTIONS_TABLE MAN_TEMPLATE VERSION MAN_OUT COMPLETION_OUT
set -eu
table=$1
template=$2
version=$3
man_out=$4
completion_out=$5

# The OPTIONS section: one entry per option with help, its aliases beside it.
awk -F '\t' '
function roff(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); return s }
function form(short, long, arg, argname,   t) {
    if (short != "") t = "\\fB\\-" roff(short) "\\fR"
    if (long != "") {
        if (t != "") t = t ", "
        t = t "\\fB\\-\\-" roff(long) "\\fR"
        if (arg == "required") t = t "=\\fI" roff(argname) "\\fR"
        if (arg == "optional") t = t "[=\\fI" roff(argname) "\\fR]"
    } else if (arg == "required") {
        t = t " \\fI" roff(argname) "\\fR"
    }
    return t
}
{
    id[NR] = $1; f[NR] = form($2, $3, $4, $5); help[NR] = $6
}
END {
    for (i = 1; i <= NR; i++) {
        if (help[i] == "") continue
        line = f[i]
        for (j = 1; j <= NR; j++)
            if (j != i && id[j] == id[i] && help[j] == "" && f[j] ~ /\\-\\-/) line = line ", " f[j]
        text = roff(help[i])
        text = toupper(substr(text, 1, 1)) substr(text, 2)
        print ".TP"
        print line
        print text "."
    }
}' "$table" > "$man_out.options"
awk -v version="$version" -v options="$man_out.options" '
/^@OPTIONS@$/ { while ((getline l < options) > 0) print l; next }
{ gsub(/@VERSION@/, version); print }' "$template" > "$man_out"
rm -f "$man_out.options"

# Bash completion: option names, and file names where an option takes a file.
words=$(awk -F '\t' '{ if ($2 != "") printf " -%s", $2; if ($3 != "") printf " --%s", $3 }' "$table")
takes_arg=$(awk -F '\t' '$4 == "required" {
    if ($2 != "") printf "%s-%s", sep, $2; sep = "|"
    if ($3 != "") printf "%s--%s", sep, $3; sep = "|" }' "$table")
takes_file=$(awk -F '\t' '$4 == "required" && $5 ~ /FILE/ {
    if ($2 != "") printf "%s-%s", sep, $2; sep = "|"
    if ($3 != "") printf "%s--%s", sep, $3; sep = "|" }' "$table")
cat > "$completion_out" <<COMPLETION
# bash completion for vuro, unvuro and vurocat (made from the options table of vuro $version)
_vuro() {
    local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]}
    case \$prev in
        ${takes_file:-@@}) COMPREPLY=(\$(compgen -f -- "\$cur")); return ;;
        ${takes_arg:-@@}) COMPREPLY=(); return ;;
    esac
    case \$cur in
        -*) COMPREPLY=(\$(compgen -W "$words" -- "\$cur")) ;;
        *) COMPREPLY=(\$(compgen -f -- "\$cur")) ;;
    esac
}
complete -o filenames -F _vuro vuro unvuro vurocat
COMPLETION
