# What happens to input and output files: keep, force, stdout, test, refusal to overwrite,
# suffixes, symbolic and hard links, permissions and times.
. "$(dirname "$0")/lib.sh"
require_format xz

cp "$FIX/text64k" orig
fresh() { rm -f "$1" "$1.xz"; cp orig "$1"; }

# Default: the output replaces the input and keeps its mode and modification time.
fresh f
chmod 640 f
touch -d '2001-02-03 04:05:06' f
t=$(mtime f)
run 0 "compress" "$VURO" f
[ -e f ] && fail "compress: input should be removed"
[ "$(mode f.xz)" = 640 ] || fail "compress: mode $(mode f.xz), expected 640"
[ "$(mtime f.xz)" = "$t" ] || fail "compress: modification time not kept"
run 0 "decompress" "$VURO" -d f.xz
[ "$(mode f)" = 640 ] && [ "$(mtime f)" = "$t" ] || fail "decompress: mode or time not kept"
same "decompress" f orig
no_temp_files "compress and decompress"

# -k keeps the input; -c keeps it and writes nothing else; -t writes nothing at all.
fresh f
run 0 "-k" "$VURO" -k f
[ -e f ] && [ -e f.xz ] || fail "-k: input and output should both exist"
rm f.xz
run 0 "-c" "$VURO" -c f
[ -e f ] && [ ! -e f.xz ] && [ -s out ] || fail "-c: input kept, output on stdout only"
mv out f.xz
run 0 "-t" "$VURO" -t f.xz
[ -e f.xz ] && [ ! -s out ] || fail "-t: input kept, no output"
[ "$(ls | grep -c '^f')" = 2 ] || fail "-t: created files: $(ls)"

# An existing output is never replaced without -f; the input stays too.
fresh f
echo precious > f.xz
run 1 "existing output" "$VURO" f
expect_err "existing output" "f.xz"
[ "$(cat f.xz)" = precious ] && [ -e f ] || fail "existing output: files must be untouched"
run 0 "existing output with -f" "$VURO" -f f
run 0 "overwritten output decodes" "$VURO" -dc f.xz && same "-f output" out orig
echo precious > f
run 1 "existing decompressed output" "$VURO" -d f.xz
[ "$(cat f)" = precious ] && [ -e f.xz ] || fail "existing decompressed output: files must be untouched"
no_temp_files "refusals"

# Symbolic links: an input link is skipped (warning) and its target left alone; -c reads
# through it. An output name that is a link is not followed: -f replaces the link itself.
fresh target
ln -s target link
run 2 "symlink input" "$VURO" link
expect_err "symlink input" "symbolic link"
[ ! -e link.xz ] && [ -e target ] || fail "symlink input: nothing may change"
run 0 "symlink input with -c" "$VURO" -c link && mv out via-link.xz
run 0 "symlink input with -c decodes" "$VURO" -dc via-link.xz && same "via link" out orig
# -f compresses through the link, then removes the link (the name given), never its target.
run 0 "symlink input with -f" "$VURO" -f link
[ ! -s err ] || fail "symlink input with -f: unexpected message: $(cat err)"
[ ! -L link ] && [ -e target ] && [ -s link.xz ] || fail "symlink input with -f: link replaced by link.xz"
same "symlink input with -f keeps the target" target orig
# -t writes nothing, so it reads links and special files like -c does.
ln -s via-link.xz test-link.xz
mkfifo fifo.xz
# The writer comes late: reading must wait for it, not take the empty FIFO for the data.
timeout 10 sh -c "sleep 1; cat via-link.xz > fifo.xz" &
for name in test-link.xz fifo.xz /dev/stdin; do
    run 0 "-t $name" "$VURO" -t "$name" < via-link.xz
done
wait
fresh g
echo victim > victim
ln -s victim g.xz
run 1 "symlink output" "$VURO" g
[ "$(cat victim)" = victim ] || fail "symlink output: link target was written"
run 0 "symlink output with -f" "$VURO" -f g
[ "$(cat victim)" = victim ] || fail "symlink output with -f: link target was written"
[ -f g.xz ] && [ ! -L g.xz ] || fail "symlink output with -f: g.xz should be a plain file now"

# Hard links and special files are left alone unless forced or written to stdout.
fresh h
ln h h2
run 2 "hard link" "$VURO" h
expect_err "hard link" "hard link"
[ -e h ] && [ ! -e h.xz ] || fail "hard link: nothing may change"
run 0 "hard link with -k" "$VURO" -k h
rm -f h.xz
run 0 "hard link with -f" "$VURO" -f h
[ -e h2 ] && [ -e h.xz ] && [ ! -e h ] || fail "hard link with -f: h replaced by h.xz, h2 kept"
mkdir dir
run 2 "directory" "$VURO" dir
expect_err "directory" "is a directory"
run 2 "device" "$VURO" -k /dev/null
run 0 "device with -c" "$VURO" -c /dev/null

# Suffixes: compressing refuses what already has the suffix, decompressing what lacks one.
fresh s
cp orig s.xz
run 2 "already .xz" "$VURO" s.xz
expect_err "already .xz" "suffix"
run 2 "unknown suffix" "$VURO" -d s
expect_err "unknown suffix" "unknown suffix"
[ -e s ] || fail "unknown suffix: input must stay"
"$VURO" -c orig > s.data
run 0 "unknown suffix with -c" "$VURO" -dc s.data && same "unknown suffix with -c" out orig
run 0 "custom suffix" "$VURO" -k -S .pack s
[ -s s.pack ] || fail "custom suffix: s.pack expected"
rm s
run 0 "decompress custom suffix" "$VURO" -d -S .pack s.pack && same "custom suffix" s orig

# A file that fails is reported, the others are still done; the status is the worst one.
fresh ok1
fresh ok2
run 1 "missing file among good ones" "$VURO" ok1 missing ok2
expect_err "missing file" "missing"
[ -e ok1.xz ] && [ -e ok2.xz ] || fail "missing file among good ones: the others must be done"
fresh w
run 2 "warning only" "$VURO" w ok1.xz
[ -e w.xz ] || fail "warning only: w must be compressed"

# Compressed data is not written to a terminal unless forced (script(1) provides the terminal).
if command -v script >/dev/null 2>&1; then
    run 1 "terminal output" script -qec "'$VURO' -c orig" /dev/null
    grep -q "terminal" out || fail "terminal output: no refusal: $(cat out)"
    run 0 "terminal output with -f" script -qec "'$VURO' -cf orig" /dev/null
    # Nor is compressed data read from one, whether it is standard input or named.
    for args in "-d" "-t" "-dc /dev/tty" "-t /dev/tty"; do
        run 1 "terminal input: $args" script -qec "timeout 10 '$VURO' $args" /dev/null
        grep -q "terminal" out || fail "terminal input: $args: no refusal: $(cat out)"
    done
fi

# -v ends each file with a summary of sizes, ratio and speed.
run 0 "verbose" "$VURO" -v -c orig
expect_err "verbose summary" "orig: 64.0 KiB -> "
expect_err "verbose ratio" "MB/s"
# Several files end with a totals line; one file has none.
fresh v2
run 0 "verbose totals" "$VURO" -v -k orig v2 -S .v
expect_err "verbose totals" "2 files: 128 KiB -> "
run 0 "verbose, one file" "$VURO" -v -k orig -S .w
grep -q 'files:' err && fail "verbose, one file: a totals line: $(cat err)"
rm -f orig.v v2.v orig.w
# The progress line on a terminal tells the time left when the input size is known. The reader
# of the output starts late, so that the line is shown before the end.
if command -v script >/dev/null 2>&1; then
    head -c 30000000 /dev/zero > zeros30
    "$VURO" -k zeros30
    run 0 "progress line" script -qec "'$VURO' -dcv zeros30.xz | (sleep 2; cat > /dev/null)" /dev/null
    grep -q ' %  .* left' out || fail "progress line: no time left: $(cat -v out)"
    rm -f zeros30 zeros30.xz
fi

# Names at the length limit: FILE.xz may not fit, which must fail before any work, cleanly.
long=$(printf '%0252d' 0)
cp orig "$long"
run 0 "name of 255 bytes" "$VURO" -k "$long" && [ -e "$long.xz" ] || fail "name of 255 bytes: no output"
mv "$long" "${long}abc"
run 1 "name too long" "$VURO" -k "${long}abc"
expect_err "name too long" "File name too long"
no_temp_files "name too long"

# With standard input and error closed, the files opened take descriptors 0 and 2; the summary
# of -v must not be written into the output then.
fresh closed
run 0 "closed descriptors" sh -c "'$VURO' -v closed <&- 2>&-"
run 0 "closed descriptors: output decodes" "$VURO" -dc closed.xz && same "closed descriptors" out orig

# -o FILE: the one output under that name, the input kept; "-" is standard output. An existing
# file is replaced only with -f, never by a failed run, and never the input itself.
fresh o
"$VURO" -c orig > want.xz
tail -c +101 orig | head -c 50 > want.range
while IFS='|' read -r what want args; do
    rm -f named
    run 0 "-o: $what" sh -c "\"$VURO\" $args" || continue
    same "-o: $what" named "$want"
    [ -e o ] && [ -e want.xz ] || fail "-o: $what: the input must be kept"
done <<CASES
compress|want.xz|-o named o
compress standard input|want.xz|--output=named < o
decompress|orig|-d -o named want.xz
range|want.range|-d --range=100:50 -o named want.xz
CASES
run 0 "-o -" "$VURO" -o - o && same "-o -" out want.xz
while IFS='|' read -r what words args; do
    run 1 "-o refused: $what" sh -c "\"$VURO\" $args" && expect_err "-o refused: $what" "$words"
done <<CASES
two inputs|exactly one input file|-o other.xz o orig
two inputs to stdout|exactly one input file|-o - o orig
existing output|file exists|-d -o named want.xz
the input itself|is the input file|-f -o o o
with -l|cannot be used|-l -o other want.xz
with -t|cannot be used|-t -o other want.xz
empty name|is empty|-o '' o
CASES
same "-o refused: the existing output is kept" named want.range
[ ! -e other ] && [ ! -e other.xz ] || fail "-o refused: an output was made"
run 0 "-o existing with -f" "$VURO" -df -o named want.xz && same "-o existing with -f" named orig
head -c 2000 want.xz > cut.xz
echo precious > named
run 1 "-o failed decode" "$VURO" -df -o named cut.xz
[ "$(cat named)" = precious ] || fail "-o failed decode: the output was replaced"
no_temp_files "-o"

# -r: every regular file under the directories, at any depth; files with the suffix are skipped
# with a warning, symbolic links are neither compressed nor followed, and one exit status covers
# all. Decompressing takes the compressed files and leaves the others alone.
mkdir -p tree/sub/deeper tree/empty
cp orig tree/a; cp orig tree/sub/b; printf 'tiny\n' > tree/sub/deeper/c
"$VURO" -c orig > tree/sub/done.xz
ln -s ../a tree/sub/link
ln -s sub tree/dirlink
mkfifo tree/fifo
run 2 "-r compress" "$VURO" -r tree ok1.xz
expect_err "-r compress" "tree/sub/done.xz: already has '.xz' suffix"
for f in tree/a tree/sub/b tree/sub/deeper/c; do
    [ -e "$f.xz" ] && [ ! -e "$f" ] || fail "-r compress: $f not compressed"
done
[ -L tree/sub/link ] && [ ! -e tree/sub/link.xz ] && [ ! -e tree/sub/done.xz.xz ] &&
    [ ! -e tree/dirlink/a.xz ] || fail "-r compress: links or .xz files touched: $(find tree)"
run 0 "-lr" "$VURO" -lr tree
grep -q 'tree/sub/deeper/c.xz$' out && ! grep -q dirlink out || fail "-lr: $(cat out)"
printf 'junk' > tree/sub/deeper/bad.xz
cp orig tree/plain
run 1 "-dr with a bad file" "$VURO" -dr tree
expect_err "-dr with a bad file" "tree/sub/deeper/bad.xz"
same "-dr" tree/a orig
same "-dr" tree/sub/done orig
[ "$(cat tree/sub/deeper/c)" = tiny ] && [ -e tree/plain ] || fail "-dr: $(find tree)"
grep -q plain err && fail "-dr: a file without a compressed suffix was looked at: $(cat err)"
run 2 "directory without -r" "$VURO" tree
expect_err "directory without -r" "is a directory"

# Data that is not compressed: copied as it is with -dcf, refused otherwise.
printf 'plain text\n' > notxz
run 0 "-dcf passes plain data through" "$VURO" -dcf notxz && same "-dcf" out notxz
run 1 "-dc refuses plain data" "$VURO" -dc notxz
expect_err "-dc plain data" "not in a supported format"

finish
