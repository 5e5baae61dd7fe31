# Round trips through files, pipes and every preset and check, and decoding of .xz files written
# by another encoder.
. "$(dirname "$0")/lib.sh"
require_format xz

cp "$FIX/text64k" "$FIX/x86-64k" "$FIX/text1m" "$FIX/empty" .
chmod u+w ./*
head -c 300000 /dev/urandom > random
printf 'a' > one-byte

# Presets and checks crossed over inputs whose content stresses different paths: nothing, one
# byte, text, machine code, incompressible data, and a file larger than the 1 MiB I/O buffers.
while read -r file opts; do
    run 0 "compress $file $opts" "$VURO" -c $opts "$file" || continue
    mv out packed.xz
    run 0 "decompress $file $opts" "$VURO" -dc packed.xz && same "round trip $file $opts" out "$file"
    run 0 "test $file $opts" "$VURO" -t packed.xz
done <<CASES
empty -6
one-byte -0
text64k -0
text64k -1 --check=none
text64k -6 --check=crc32
text64k -9 --check=sha256
text64k -3e
x86-64k -6 -C crc64
random -1
text1m -6
text1m -0e
CASES

# Default file mode: FILE -> FILE.xz -> FILE.
cp text1m plain
run 0 "compress in place" "$VURO" plain
[ ! -e plain ] && [ -s plain.xz ] || fail "compress in place: plain should be replaced by plain.xz"
run 0 "decompress in place" "$VURO" -d plain.xz
[ ! -e plain.xz ] || fail "decompress in place: plain.xz should be removed"
same "in place round trip" plain text1m

# Standard input to standard output, with no file and with "-".
"$VURO" < text64k | "$VURO" -d > piped || fail "pipe: exit status"
same "pipe round trip" piped text64k
"$VURO" -c - < text64k | "$VURO" -dc - > piped2 || fail "pipe with -: exit status"
same "pipe with - round trip" piped2 text64k

# Several files with -c make concatenated streams, which decode to the concatenated files.
run 0 "compress two files to stdout" "$VURO" -c text64k x86-64k && mv out two.xz
cat text64k x86-64k > two
run 0 "decompress concatenated streams" "$VURO" -dc two.xz && same "concatenated" out two

# Several files in one call, each to its own .xz.
cp text64k a
cp x86-64k b
run 0 "compress a b" "$VURO" -k a b
[ -s a.xz ] && [ -s b.xz ] || fail "compress a b: both outputs expected"
rm a b
run 0 "decompress a.xz b.xz" "$VURO" -d a.xz b.xz && same "a" a text64k && same "b" b x86-64k

# .txz stands for .tar.xz.
"$VURO" -c text64k > archive.txz
run 0 "decompress .txz" "$VURO" -d archive.txz && same ".txz -> .tar" archive.tar text64k

# Files from an independent encoder: every check, fast mode, several Blocks,
# concatenated Streams, an empty Stream.
while read -r packed plain; do
    run 0 "decode fixture $packed" "$VURO" -dc "$FIX/$packed" && same "fixture $packed" out "$FIX/$plain"
done <<CASES
text-crc32.xz text64k
text-crc64.xz text64k
text-sha256.xz text64k
text-nocheck.xz text64k
text-fast.xz text64k
text1m-multiblock.xz text1m
empty.xz empty
CASES
cat "$FIX/text64k" "$FIX/text64k" > twice
run 0 "decode concatenated fixture" "$VURO" -dc "$FIX/text-concat2.xz" && same "text-concat2" out twice

# Raw LZMA2: no container, so decoding takes the dictionary size from the same preset.
if have_format raw; then
    run 0 "raw compress" "$VURO" -c --format=raw -6 text64k && mv out packed.raw
    run 0 "raw decompress" "$VURO" -dc --format=raw -6 packed.raw && same "raw round trip" out text64k
    cp text64k r
    run 0 "raw with suffix" "$VURO" --format=raw -S .lz2 r
    [ -s r.lz2 ] || fail "raw with suffix: r.lz2 expected"
    run 0 "raw decompress with suffix" "$VURO" -d --format=raw -S .lz2 r.lz2 && same "raw suffix" r text64k
fi

finish
