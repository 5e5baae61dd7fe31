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

# Bash completion: option names; the values of the options that take a word from a list; file
# names where an option takes a file; and, when decompressing, testing or listing (unvuro,
# vurocat, or one of -d, -t and -l given), only compressed files and directories.
words=$(awk -F '\t' '{ if ($2 != "") printf " -%s", $2; if ($3 != "") printf " --%s", $3 }' "$table")
takes_arg=$(awk -F '\t' '$4 == "required" {
    if ($2 != "") printf "%s-%s", sep, $2; sep = "|"
    if ($3 != "") printf "%s--%s", sep, $3; sep = "|" }' "$table")
takes_file=$(awk -F '\t' '$4 == "required" && $5 ~ /FILE/ {
    if ($2 != "") printf "%s-%s", sep, $2; sep = "|"
    if ($3 != "") printf "%s--%s", sep, $3; sep = "|" }' "$table")
# Short options without an argument, which may be bundled as in -dc or -lv.
flags=$(awk -F '\t' '$4 == "none" && $2 != "" { printf "%s", $2 }' "$table")
# The ids of decompress, test and list, and every name they go by.
reading=$(awk -F '\t' '
    $3 == "decompress" || $3 == "test" || $3 == "list" { ids[$1] = 1 }
    $1 in ids { if ($2 != "") short = short $2; if ($3 != "") { long = long sep "--" $3; sep = "|" } }
    END { printf "%s %s", short, long }' "$table")
reading_short=${reading%% *}
reading_long=${reading#* }
cat > "$completion_out" <<COMPLETION
# bash completion for vuro, unvuro and vurocat (made from the options table of vuro $version)
_vuro_reads_compressed() {
    case \${COMP_WORDS[0]##*/} in unvuro|vurocat) return 0 ;; esac
    local i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=\${COMP_WORDS[i]}
        case \$word in
            --) return 1 ;;
            ${reading_long:-@@}) return 0 ;;
        esac
        [[ \$word =~ ^-[$flags]*[$reading_short][$flags]*\$ ]] && return 0
    done
    return 1
}
_vuro() {
    local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]}
    case \$prev in
        -C|--check) COMPREPLY=(\$(compgen -W "none crc32 crc64 sha256" -- "\$cur")); return ;;
        -F|--format) COMPREPLY=(\$(compgen -W "auto xz lzma lzip raw" -- "\$cur")); return ;;
        -T|--threads)
            COMPREPLY=(\$(compgen -W "0 \$(seq 1 "\$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)")" -- "\$cur"))
            return ;;
        ${takes_file:-@@}) COMPREPLY=(\$(compgen -f -- "\$cur")); return ;;
        ${takes_arg:-@@}) COMPREPLY=(); return ;;
    esac
    case \$cur in
        --check=*|--format=*|--threads=*)
            local name=\${cur%%=*} values
            case \$name in
                --check) values="none crc32 crc64 sha256" ;;
                --format) values="auto xz lzma lzip raw" ;;
                *) values="0 \$(seq 1 "\$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)")" ;;
            esac
            COMPREPLY=(\$(compgen -P "\$name=" -W "\$values" -- "\${cur#*=}")) ;;
        -*) COMPREPLY=(\$(compgen -W "$words" -- "\$cur")) ;;
        *)
            if _vuro_reads_compressed; then
                COMPREPLY=(\$(compgen -d -- "\$cur")
                           \$(compgen -f -X '!*.@(xz|txz|lzma|lz|tlz)' -- "\$cur"))
            else
                COMPREPLY=(\$(compgen -f -- "\$cur"))
            fi ;;
    esac
}
# The compressed-file pattern needs extended globs, which bash-completion turns on as well.
shopt -s extglob
complete -o filenames -F _vuro vuro unvuro vurocat
COMPLETION
