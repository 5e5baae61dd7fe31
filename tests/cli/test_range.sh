# vuro -dc --range: every range equals the same slice of a full decompression, across Block and
# Stream boundaries; what cannot be read by position is refused.
. "$(dirname "$0")/lib.sh"
require_format xz

# slice FILE OFFSET [LENGTH]: those bytes of FILE.
slice() {
    if [ $# -eq 3 ]; then
        tail -c +$(($2 + 1)) "$1" | head -c "$3"
    else
        tail -c +$(($2 + 1)) "$1"
    fi
}

# check_range NAME FILE.xz PLAIN RANGE OFFSET [LENGTH]: --range=RANGE gives that slice of PLAIN.
check_range() {
    name=$1 xz=$2 plain=$3 range=$4
    shift 4
    run 0 "$name --range=$range" "$VURO" -dc --range="$range" "$xz" || return
    slice "$plain" "$@" > want
    same "$name --range=$range" out want
}

cp "$FIX/text64k" "$FIX/text1m" "$FIX/text1m-multiblock.xz" .
# Three Streams with padding between them: one Block each.
"$VURO" -c -6 text64k > a.xz
"$VURO" -c -0 -C sha256 text1m > b.xz
{ cat a.xz; printf '\0\0\0\0'; cat b.xz; printf '\0\0\0\0\0\0\0\0'; cat a.xz; } > multi.xz
cat text64k text1m text64k > multi
"$VURO" -dc multi.xz | cmp -s - multi || fail "multi.xz does not decompress to its parts"

k=65536
m=1048576
check_range multi multi.xz multi 0 0
check_range multi multi.xz multi 0:1 0 1
check_range multi multi.xz multi 100:1000 100 1000
# Around the Stream boundaries, and across both of them.
for off in $((k - 1)) $k $((k + 1)) $((k + m - 1)) $((k + m)); do
    check_range multi multi.xz multi "$off:2" "$off" 2
done
check_range multi multi.xz multi "$((k - 10)):$((m + 20))" $((k - 10)) $((m + 20))
# Size suffixes, and a range running past the end.
check_range multi multi.xz multi 64K:1K $k 1024
check_range multi multi.xz multi 1M $m
check_range multi multi.xz multi "1M:10M" $m 10485760
# The end: an empty result; past it, an error.
size=$(wc -c < multi)
run 0 "--range at the end" "$VURO" -dc --range="$size" multi.xz
[ ! -s out ] || fail "--range at the end: output is not empty"
run 1 "--range past the end" "$VURO" -dc --range="$((size + 1))" multi.xz
expect_err "--range past the end" "past the end"

# A file from an independent encoder with two Blocks.
check_range fixture text1m-multiblock.xz text1m "$((m - 5)):5" $((m - 5)) 5
check_range fixture text1m-multiblock.xz text1m 1000:2000 1000 2000
if command -v 7zz >/dev/null 2>&1; then
    cat text1m text1m text1m text1m > text4m
    7zz a -txz -mx=1 -mmt=4 mt.xz text4m >/dev/null 2>&1 || fail "7zz could not compress"
    for off in 0 $((m - 1)) $((2 * m)) $((3 * m + 12345)); do
        check_range 7zz mt.xz text4m "$off:70000" "$off" 70000
    done
fi

# Damage in a Block outside the range does not matter; inside it, it is an error.
cp multi.xz damaged.xz
a=$(wc -c < a.xz)
printf 'X' | dd of=damaged.xz bs=1 seek=$((a + 4 + 500)) conv=notrunc 2>/dev/null
check_range damaged damaged.xz multi "0:$k" 0 $k
check_range damaged damaged.xz multi "$((k + m)):$k" $((k + m)) $k
run 1 "damaged Block in the range" "$VURO" -dc --range="$k:$m" damaged.xz
expect_err "damaged Block in the range" "corrupt"

# A flipped byte among the last ones of a Block may change bytes of the Block without any error
# before its check: a range over that Block, whether it stops one byte short of the Block's end
# or at it, either fails or gives the right bytes.
"$VURO" -T4 --block-size=64KiB -C crc32 -c text1m > crc.xz
block=$("$VURO" -lv crc.xz | awk '/^  Blocks:$/ { b = 1; next } b && $2 == 3 { print $3, $5, $4, $6 }')
set -- $block
b_end=$(($1 + $2)) b_start=$3 b_size=$4
for back in $(seq 1 40); do
    cp crc.xz flipped.xz
    at=$((b_end - back))
    byte=$(od -An -tu1 -j "$at" -N1 flipped.xz | tr -d ' ')
    printf "$(printf '\\%03o' $((byte ^ 1)))" | dd of=flipped.xz bs=1 seek="$at" conv=notrunc 2>/dev/null
    for length in $((b_size - 1)) "$b_size"; do
        "$VURO" -dc --range="$b_start:$length" flipped.xz > out 2>err && {
            slice text1m "$b_start" "$length" > want
            cmp -s out want || fail "byte $back from the end of a Block flipped, --range=$b_start:$length: exit 0 with wrong bytes"
        }
    done
done

# Standard input redirected from a file can be read by position; a pipe cannot.
run 0 "--range from a file on stdin" sh -c "\"$VURO\" -dc --range=100:1000 < multi.xz"
slice multi 100 1000 > want
same "--range from a file on stdin" out want

# What cannot be used.
run 1 "--range from a pipe" sh -c "cat multi.xz | \"$VURO\" -dc --range=0:10"
expect_err "--range from a pipe" "random access needs a seekable file"
mkfifo fifo
run 1 "--range from a named pipe" "$VURO" -dc --range=0:10 fifo
expect_err "--range from a named pipe" "random access needs a seekable file"
run 1 "--range when compressing" "$VURO" -zc --range=0 text64k
run 1 "--range with a bad value" "$VURO" -dc --range=ten multi.xz
run 1 "--range with a bad length" "$VURO" -dc --range=1:2:3 multi.xz
run 1 "--range on a plain file" "$VURO" -dc --range=0 text64k
expect_err "--range on a plain file" ".xz"
# The input is left alone.
[ -e multi.xz ] && [ ! -e multi.out ] || fail "--range: files changed"

finish
