# The other formats: .lzma written and read, lzip read only, automatic detection, their
# suffixes, and concatenated files.
. "$(dirname "$0")/lib.sh"
require_format lzma
require_format lzip decode

cp "$FIX/text64k" orig

# The formats the build has.
run 0 "-vV" "$VURO" -vV
grep -q '^formats: xz lzma lzip (decode only) raw$' out || fail "-vV formats: $(cat out)"

# .lzma round trip under the file's own name.
cp orig f
run 0 "--format=lzma" "$VURO" --format=lzma f
[ -e f.lzma ] && [ ! -e f ] || fail "--format=lzma: f.lzma replaces f"
run 0 "-t .lzma" "$VURO" -t f.lzma
run 0 "-d .lzma" "$VURO" -d f.lzma
same "-d .lzma" f orig
if command -v 7zz >/dev/null 2>&1; then
    "$VURO" --format=lzma -c -9e orig > seven.lzma
    7zz e -so seven.lzma > unpacked 2>/dev/null || fail "7zz cannot extract our .lzma"
    same "7zz extracts our .lzma" unpacked orig
fi

# lzip is read but never written.
run 1 "--format=lzip compress" "$VURO" --format=lzip -c orig
expect_err "--format=lzip compress" "compressing to lzip is not supported"
[ ! -s out ] || fail "--format=lzip compress: nothing may be written"

# Every format is tested and decoded by detection, also joined files.
cat "$FIX/text-lzip0.lz" "$FIX/text-lzip6.lz" > two.lz
cat "$FIX/text-crc32.xz" "$FIX/text-sha256.xz" > two.xz
cat orig orig > orig2
while read -r file plain_file; do
    run 0 "-t $file" "$VURO" -t "$file"
    run 0 "-dc $file" "$VURO" -dc "$file" && same "-dc $file" out "$plain_file"
done <<CASES
$FIX/text-go.lzma orig
$FIX/text-lzip0.lz orig
$FIX/text-lzip6.lz orig
two.lz orig2
two.xz orig2
$FIX/text-concat2.xz orig2
CASES

# Suffixes when decompressing: .lz, and .tlz (to .tar) for .lzma and lzip data alike.
cp "$FIX/text-lzip6.lz" g.lz
cp "$FIX/text-lzip0.lz" h.tlz
cp "$FIX/text-go.lzma" i.tlz
run 0 "-d .lz" "$VURO" -d g.lz && same "-d .lz" g orig
run 0 "-d .tlz (lzip)" "$VURO" -d h.tlz && same "-d .tlz (lzip)" h.tar orig
run 0 "-d .tlz (lzma)" "$VURO" -d i.tlz && same "-d .tlz (lzma)" i.tar orig
cp "$FIX/text-lzip6.lz" j.tlz
run 0 "--format=lzip -d .tlz" "$VURO" --format=lzip -d j.tlz && same "--format=lzip .tlz" j.tar orig

# An explicit format reads only that format.
run 0 "--format=lzip -dc" "$VURO" --format=lzip -dc "$FIX/text-lzip0.lz" && same "--format=lzip" out orig
run 1 "--format=lzip on .xz" "$VURO" --format=lzip -dc "$FIX/text-crc32.xz"
expect_err "--format=lzip on .xz" "not in a supported format"
run 0 "--format=lzma -dc" "$VURO" --format=lzma -dc "$FIX/text-go.lzma" && same "--format=lzma" out orig

# Damage and data after the end are errors, not silently dropped.
cp "$FIX/text-lzip6.lz" bad.lz
printf 'X' | dd of=bad.lz bs=1 seek=5000 conv=notrunc 2>/dev/null
run 1 "-t damaged lzip" "$VURO" -t bad.lz
expect_err "-t damaged lzip" "compressed data is corrupt"
{ cat "$FIX/text-go.lzma"; printf 'junk'; } > tail.lzma
run 1 "-t .lzma with data after it" "$VURO" -t tail.lzma
run 1 "--format=lzma -dc with data after it" "$VURO" --format=lzma -dc tail.lzma
{ cat "$FIX/text-lzip6.lz"; printf 'junk'; } > tail.lz
run 1 "-t lzip with data after it" "$VURO" -t tail.lz
# A file cut inside the magic of its next member lost that member.
{ cat two.lz; printf 'LZ'; } > cut.lz
run 1 "-t lzip cut inside a magic" "$VURO" -t cut.lz
expect_err "-t lzip cut inside a magic" "compressed data is corrupt"

# Plain text that merely starts like a .lzma properties byte is not taken for one.
printf 'plain text\n' > plain
run 1 "-t plain text" "$VURO" -t plain
expect_err "-t plain text" "not in a supported format"

finish
