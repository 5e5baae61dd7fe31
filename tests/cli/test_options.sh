# Options that change how files are decoded and written, where the names come from, and the
# defaults taken from the environment.
. "$(dirname "$0")/lib.sh"
require_format xz

cp "$FIX/text64k" plain
chmod u+w plain

# --fast and --best are -0 and -9; VURO_DEFAULTS comes first, so the command line wins.
"$VURO" -c -0 plain > fast0.xz
"$VURO" -c -9 plain > best9.xz
cmp -s fast0.xz best9.xz && fail "-0 and -9 should give different output"
while read -r want defaults args; do
    [ "$defaults" = - ] && defaults=
    run 0 "VURO_DEFAULTS='$defaults' $args" env VURO_DEFAULTS="$defaults" "$VURO" -c $args plain &&
        same "VURO_DEFAULTS='$defaults' $args" out "$want"
done <<CASES
fast0.xz - --fast
best9.xz - --best
fast0.xz -9 -0
best9.xz -0 --best
fast0.xz --fast
CASES
cp plain kept
run 0 "VURO_DEFAULTS=-k" env VURO_DEFAULTS=" -k	-q " "$VURO" kept
[ -e kept ] && [ -e kept.xz ] || fail "VURO_DEFAULTS=-k: the input must be kept"

# --ignore-check: a damaged integrity check fails, unless it is not to be looked at. For a tiny
# input every Index field is one byte, so the CRC64 ends 21 bytes before the end of the file.
printf 'hello\n' > hello
"$VURO" -c hello > hello.xz
size=$(stat -c %s hello.xz)
byte=$(od -An -tu1 -j $((size - 24)) -N1 hello.xz | tr -d ' ')
printf "$(printf '\\%03o' $((255 - byte)))" | dd of=hello.xz bs=1 seek=$((size - 24)) conv=notrunc 2>/dev/null
run 1 "damaged check" "$VURO" -t hello.xz && expect_err "damaged check" "corrupt"
run 0 "--ignore-check" "$VURO" -dc --ignore-check hello.xz && same "--ignore-check" out hello

# -df copies standard input that is not compressed through, as -dcf does.
run 0 "-df on plain stdin" sh -c "'$VURO' -df < plain" && same "-df on plain stdin" out plain
run 1 "-d on plain stdin" sh -c "'$VURO' -d < plain" && expect_err "-d on plain stdin" "format"

# Sparse output: zeros become holes in a decompressed file (the final size still right when
# the file ends in zeros); --no-sparse writes them. Only where the file system has holes.
truncate -s 4M probe
if [ "$(stat -c %b probe)" -lt 100 ]; then
    for tail in x "" ; do
        rm -f zeros zeros.xz
        { head -c 3000000 /dev/zero; printf "$tail"; head -c 5000 /dev/zero; } > zeros.orig
        "$VURO" -c zeros.orig > zeros.xz
        run 0 "sparse '$tail'" "$VURO" -dk zeros.xz && same "sparse '$tail'" zeros zeros.orig
        [ "$(stat -c %b zeros)" -lt 100 ] || fail "sparse '$tail': $(stat -c %b zeros) blocks used"
        rm -f zeros
        run 0 "--no-sparse '$tail'" "$VURO" -dk --no-sparse zeros.xz &&
            same "--no-sparse '$tail'" zeros zeros.orig
        [ "$(stat -c %b zeros)" -gt 5000 ] || fail "--no-sparse '$tail': holes were made"
    done
fi
# Standard output is written as it is, even into a file.
run 0 "sparse to stdout" "$VURO" -dc zeros.xz && same "sparse to stdout" out zeros.orig

# --no-sync still produces complete files under their names.
cp plain nosync
run 0 "--no-sync" "$VURO" --no-sync nosync && run 0 "--no-sync -d" "$VURO" -d --no-sync nosync.xz &&
    same "--no-sync" nosync plain

# --files and --files0: names from a file or from standard input, after those on the command
# line; empty names are skipped; a name may hold blanks (and, with --files0, a newline).
mkdir names && cd names || exit 1
for n in a "b c" d; do cp ../plain "$n"; done
nl='
'
cp ../plain "e${nl}f"
printf 'a\n\nb c\n' > list
run 0 "--files=FILE" "$VURO" -k --files=list d
[ -e a.xz ] && [ -e "b c.xz" ] && [ -e d.xz ] || fail "--files=FILE: $(ls)"
rm -f ./*.xz
run 0 "--files from stdin" sh -c "printf 'a\nd\n' | '$VURO' -k --files"
[ -e a.xz ] && [ -e d.xz ] && [ ! -e "b c.xz" ] || fail "--files from stdin: $(ls)"
rm -f ./*.xz
run 0 "--files0 from stdin" sh -c "printf 'e\nf\0b c\0' | '$VURO' -k --files0=-"
[ -e "e${nl}f.xz" ] && [ -e "b c.xz" ] && [ ! -e a.xz ] || fail "--files0 from stdin: $(ls)"
run 1 "--files0 names '-'" sh -c "printf -- '-\0' | '$VURO' -t --files0"
expect_err "--files0 names '-'" "standard input"
run 1 "missing list" "$VURO" --files=nothing-here
expect_err "missing list" "nothing-here: No such file or directory"
cd ..

finish
