# Another implementation of the format must read what vuro writes.
. "$(dirname "$0")/lib.sh"
require_format xz
if ! command -v 7zz >/dev/null 2>&1; then
    echo "SKIP: 7zz is not installed" >&2
    exit 77
fi

cp "$FIX/text1m" "$FIX/x86-64k" "$FIX/empty" .
while read -r file opts; do
    "$VURO" -c $opts "$file" > packed.xz || { fail "compress $file $opts"; continue; }
    7zz t packed.xz > 7zz.log 2>&1 || fail "7zz rejects $file $opts: $(tail -3 7zz.log)"
    7zz e -so packed.xz > unpacked 2>7zz.log || fail "7zz cannot extract $file $opts"
    same "7zz extracts $file $opts" unpacked "$file"
done <<CASES
text1m -6
text1m -0 --check=crc32
text1m -9e --check=sha256
x86-64k -1 --check=none
empty -6
CASES

# Two files to stdout give two concatenated Streams, which 7zz reads as one.
"$VURO" -c x86-64k text1m > two.xz
cat x86-64k text1m > two
7zz e -so two.xz > unpacked 2>7zz.log || fail "7zz rejects concatenated streams: $(tail -3 7zz.log)"
same "7zz extracts concatenated streams" unpacked two

finish
