# Decompressing and testing files whose Blocks decode on worker threads: any -T gives the same
# bytes, damage and truncation are still errors, and -M still stops a decoder that needs more.
. "$(dirname "$0")/lib.sh"
require_format xz
if ! command -v 7zz >/dev/null 2>&1; then
    echo "SKIP: 7zz is not installed" >&2
    exit 77
fi

# 7zz -mmt cuts input into Blocks of four times the dictionary size (at least 1 MiB) with both
# sizes in their headers.
cat "$FIX/text1m" "$FIX/x86-64k" "$FIX/text1m" "$FIX/text1m" > plain
7zz a -txz -mmt=4 -m0=lzma2:d=256k -bso0 -bsp0 multi.xz plain >/dev/null 2>&1 || {
    echo "SKIP: 7zz cannot compress" >&2
    exit 77
}
[ "$(od -An -tx1 -j13 -N1 multi.xz | tr -d ' ')" = c0 ] || fail "7zz wrote no sizes in the Block Header"

for t in 1 2 4 0; do
    run 0 "-d -T$t" "$VURO" -dc -T"$t" multi.xz && same "-d -T$t" out plain
    run 0 "-t -T$t" "$VURO" -t -T"$t" multi.xz
done

# Damage in the last Block: the error is reported after what decoded before it.
size=$(wc -c < multi.xz)
cp multi.xz damaged.xz
printf '\377' | dd of=damaged.xz bs=1 seek=$((size - 200)) conv=notrunc 2>/dev/null
run 1 "damaged" "$VURO" -dc -T4 damaged.xz
cmp -s -n 3145728 out plain && [ "$(wc -c < out)" -ge 3145728 ] ||
    fail "damaged: the Blocks before the damage were not all written"
head -c $((size / 2)) multi.xz > truncated.xz
run 1 "truncated" "$VURO" -t -T4 truncated.xz
expect_err "truncated" "unexpected end of input"

run 1 "-M below the need" "$VURO" -dc -T4 -M 200KiB multi.xz
expect_err "-M below the need" "memory limit exceeded: needs"
run 0 "-M that allows one Block at a time" "$VURO" -dc -T4 -M 2MiB multi.xz &&
    same "-M 2MiB" out plain

finish
