# vuro -l and -lv: the figures shown agree with the files' sizes and with what they decompress
# to; Streams, Blocks, padding and filter chains are read from the files without decoding.
. "$(dirname "$0")/lib.sh"
require_format xz

# human BYTES: the figure as the listing shows it ("17 B", "9.30 KiB", "64.0 KiB", "123 KiB").
human() {
    awk -v b="$1" 'BEGIN { split("B KiB MiB GiB TiB", u, " "); v = b; i = 1
        while (v >= 1024 && i < 5) { v /= 1024; i++ }
        if (i == 1) printf "%d B\n", b
        else if (v < 10) printf "%.2f %s\n", v, u[i]
        else if (v < 100) printf "%.1f %s\n", v, u[i]
        else printf "%.0f %s\n", v, u[i] }'
}
size_of() { stat -c %s "$1"; }

cp "$FIX/text64k" "$FIX/text1m" "$FIX/text-delta4.xz" "$FIX/text1m-multiblock.xz" .
"$VURO" -c -6 text64k > one.xz
"$VURO" -c -0 -C sha256 text1m > other.xz
# Two Streams with Stream Padding between and after them.
{ cat one.xz; printf '\0\0\0\0'; cat other.xz; printf '\0\0\0\0\0\0\0\0'; } > padded.xz
cat text64k text1m > padded
files="one.xz padded.xz text-delta4.xz text1m-multiblock.xz"
if command -v 7zz >/dev/null 2>&1; then
    cat text1m text1m text1m > text3m
    7zz a -txz -mx=1 -mmt=4 mt.xz text3m >/dev/null 2>&1 || fail "7zz could not compress"
    files="$files mt.xz"
fi

for f in $files; do
    run 0 "-lv $f" "$VURO" -lv "$f" || continue
    mv out lv
    plain=$("$VURO" -dc "$f" | wc -c)
    packed=$(size_of "$f")
    grep -q "^  Compressed size:.*($packed B)\$" lv || fail "-lv $f: compressed size is not $packed"
    grep -q "^  Uncompressed size:.*($plain B)\$" lv || fail "-lv $f: uncompressed size is not $plain"
    blocks=$(sed -n 's/^  Blocks: *\([0-9][0-9]*\)$/\1/p' lv)
    rows=$(sed -n '/^  Blocks:$/,$p' lv | grep -c '^ *[0-9]')
    [ "$blocks" = "$rows" ] || fail "-lv $f: $blocks Blocks but $rows Block rows"
    # The Block rows cover the file: the last Block's uncompressed offset plus its size is the
    # uncompressed size.
    last=$(sed -n '/^  Blocks:$/,$p' lv | awk '/^ *[0-9]/ { e = $4 + $6 } END { print e }')
    [ "$last" = "$plain" ] || fail "-lv $f: Blocks end at $last, expected $plain"

    run 0 "-l $f" "$VURO" -l "$f" || continue
    line=$(sed -n 2p out)
    want_c=$(human "$packed")
    want_u=$(human "$plain")
    case $line in
        *" $want_c "*" $want_u "*" $f") ;;
        *) fail "-l $f: '$line' lacks '$want_c' and '$want_u'" ;;
    esac
done

# Streams and padding of the padded file, Block filter chains of the Delta fixture, and the
# check of every Block read from the file.
"$VURO" -lv padded.xz > lv
grep -q '^  Streams: *2$' lv || fail "-lv padded.xz: not 2 Streams"
grep -q '^  Stream Padding: *12 B$' lv || fail "-lv padded.xz: padding is not 12 B"
one=$(size_of one.xz)
sed -n '/^  Streams:$/,/^  Blocks:$/p' lv | awk -v o="$one" '$1 == 1 && $9 != 4 { exit 1 }
    $1 == 2 && ($3 != o + 4 || $9 != 8) { exit 1 }' || fail "-lv padded.xz: Stream offsets or padding wrong"
sed -n '/^  Blocks:$/,$p' lv | awk '$1 == 2 && length($9) != 64 { exit 1 }' ||
    fail "-lv padded.xz: the SHA-256 values are not shown"
"$VURO" -lv text-delta4.xz > lv
grep -q 'delta:dist=4 lzma2:dict=' lv || fail "-lv text-delta4.xz: filter chain not shown: $(tail -1 lv)"

# Several files: a totals line.
run 0 "-l several" "$VURO" -l one.xz padded.xz
tail -1 out | grep -q ' 3 .* 2 files$' || fail "-l several: totals line: $(tail -1 out)"
run 0 "-lv several" "$VURO" -lv one.xz padded.xz
grep -q '^  Files: *2$' out || fail "-lv several: no totals"

# lzip members are counted from their trailers; .lzma says what its header holds.
cp "$FIX/text-lzip6.lz" "$FIX/text-go.lzma" .
cat text-lzip6.lz text-lzip6.lz > two.lz
run 0 "-l lzip" "$VURO" -l two.lz
grep -q '2 members; uncompressed 128 KiB' out || fail "-l lzip: $(cat out)"
run 0 "-l lzma" "$VURO" -l text-go.lzma
grep -q 'Only .xz files are listed in full' out || fail "-l lzma: $(cat out)"

# The Index is held within -M: a file of 4096 Blocks needs more than 10 KiB for it.
"$VURO" -T4 --block-size=16 -c text64k > many.xz
run 0 "-l many Blocks" "$VURO" -l many.xz
grep -q ' 4096 ' out || fail "-l many Blocks: $(cat out)"
run 1 "-l -M over the limit" "$VURO" -l -M 10KiB many.xz
expect_err "-l -M over the limit" "memory limit exceeded: needs "
[ ! -s out ] || fail "-l -M over the limit: something was listed: $(cat out)"

# Standard input redirected from a file is listed like the file; a pipe cannot be.
run 0 "-l from a file on stdin" sh -c "\"$VURO\" -l < one.xz"
grep -q '(stdin)$' out || fail "-l from a file on stdin: $(cat out)"
run 1 "-l from a pipe" sh -c "cat one.xz | \"$VURO\" -l"
expect_err "-l from a pipe" "seekable"

# What cannot be listed.
run 1 "-l pipe" "$VURO" -l /dev/stdin < /dev/null
run 1 "-l plain file" "$VURO" -l text64k
expect_err "-l plain file" "not in a supported format"
head -c 1000 other.xz > cut.xz
run 1 "-l truncated" "$VURO" -l cut.xz
expect_err "-l truncated" "cut.xz"
# One bad file does not stop the others.
run 1 "-l bad and good" "$VURO" -l text64k one.xz
grep -q 'one.xz$' out || fail "-l bad and good: one.xz not listed"

finish
