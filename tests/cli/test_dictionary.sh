# The dictionary the command states in its output: a regular file smaller than the preset's
# dictionary gets the smallest size a header can state that still holds the whole file; data of
# unknown size (a pipe) and larger files keep the preset's.
. "$(dirname "$0")/lib.sh"
require_format xz

# Byte N (from 0) of FILE as a decimal number.
byte_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }

# The LZMA2 dictionary property of the first Block of .xz file $1: the Block Header follows the
# 12-byte Stream Header; after its size and flags come the optional size fields (VLIs), then the
# first filter's id, its property size and the property.
xz_dict_prop() {
    flags=$(byte_at "$1" 13)
    at=14
    skip_vli() {
        while [ "$(byte_at "$1" "$at")" -ge 128 ]; do at=$((at + 1)); done
        at=$((at + 1))
    }
    [ $((flags & 64)) -ne 0 ] && skip_vli "$1"
    [ $((flags & 128)) -ne 0 ] && skip_vli "$1"
    [ "$(byte_at "$1" "$at")" = 33 ] || { echo "not-lzma2"; return; }
    byte_at "$1" $((at + 2))
}

head -c 5000 "$FIX/text64k" > small5000
head -c 4096 "$FIX/text64k" > exact4k
head -c 102400 "$FIX/text1m" > text100k
printf a > one-byte
cp "$FIX/text64k" "$FIX/text1m" .
chmod u+w ./*

# file, options, expected property: 2 * (log2(size) - 12), plus 1 for sizes of 3 * 2^(n-1).
while read -r file opts prop; do
    run 0 "compress $file $opts" "$VURO" -c $opts "$file" || continue
    mv out packed.xz
    got=$(xz_dict_prop packed.xz)
    [ "$got" = "$prop" ] || fail "$file $opts: dictionary property $got, expected $prop"
    run 0 "decompress $file $opts" "$VURO" -dc packed.xz && same "round trip $file $opts" out "$file"
    7zz e -so packed.xz >out7 2>/dev/null && { same "7zz decodes $file $opts" out7 "$file"; } ||
        { command -v 7zz >/dev/null && fail "7zz cannot decode $file $opts"; }
done <<CASES
one-byte -6 0
exact4k -6 0
small5000 -6 1
text64k -6 8
text100k -9 10
text100k -9e 10
text1m -0 12
text1m -6 16
CASES

# Read from a pipe the size is unknown: the preset's 8 MiB.
cat text64k | "$VURO" -6 -c > piped.xz
got=$(xz_dict_prop piped.xz)
[ "$got" = 22 ] || fail "piped input: dictionary property $got, expected 22"

# Standard input redirected from a regular file is a regular file too.
"$VURO" -6 -c < small5000 > redirected.xz
got=$(xz_dict_prop redirected.xz)
[ "$got" = 1 ] || fail "redirected input: dictionary property $got, expected 1"

# The .lzma header states the dictionary size itself (bytes 1..4, little-endian).
if have_format lzma; then
    run 0 "compress small5000 to .lzma" "$VURO" -c --format=lzma small5000 && mv out packed.lzma
    dict=$(od -An -tu4 -j1 -N4 packed.lzma | tr -d ' ')
    [ "$dict" = 6144 ] || fail ".lzma of a 5000-byte file: dictionary $dict, expected 6144"
    run 0 "decompress .lzma" "$VURO" -dc --format=lzma packed.lzma && same ".lzma round trip" out small5000
fi
finish
