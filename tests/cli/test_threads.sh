# Threaded compression: the output does not depend on the thread count (so the default is the
# same on every machine), -T1 is the single-threaded encoder, --block-size cuts Blocks, memory
# limits lower the thread count instead of failing, and bad values are refused.
. "$(dirname "$0")/lib.sh"
require_format xz

cp "$FIX/text1m" .
chmod u+w ./*
# 3 MiB; under emulation (cross builds), where the encoder runs many times slower, 1.5 MiB,
# which still makes several Blocks at each Block size below but the largest.
if [ -n "${VURO_TESTS_EMULATED:-}" ]; then
    { cat text1m; head -c 524288 text1m; } > input
else
    { cat text1m text1m text1m; } > input
fi
input_size=$(wc -c < input)

run 0 "default threads" "$VURO" -c --block-size=256K input && mv out default.xz
for t in 0 2 7 64; do
    run 0 "-T$t" "$VURO" -c -T$t --block-size=256K input || continue
    same "-T$t gives the default output" out default.xz
done
# On one processor the default still runs the threaded encoder, with one thread.
if command -v taskset >/dev/null 2>&1; then
    run 0 "one processor" taskset -c 0 "$VURO" -c --block-size=256K input &&
        same "one processor gives the default output" out default.xz
fi
run 0 "--threads=3" "$VURO" -c --threads=3 --block-size=256K input && same "--threads" out default.xz
run 0 "decompress threaded output" "$VURO" -dc default.xz && same "threaded round trip" out input
run 0 "-T1" "$VURO" -c -T1 input && mv out single.xz
cmp -s single.xz default.xz && fail "-T1 should use the single-threaded encoder"
run 0 "decompress -T1 output" "$VURO" -dc single.xz && same "-T1 round trip" out input

# Smaller Blocks mean a larger file; the Block size is part of what fixes the output.
run 0 "block size 64K" "$VURO" -c -T4 --block-size=64KiB input && mv out small.xz
[ "$(wc -c < small.xz)" -gt "$(wc -c < default.xz)" ] ||
    fail "block size: 64 KiB Blocks should not compress better than 256 KiB ones"
run 0 "block size 64K, other count" "$VURO" -c -T9 --block-size=65536 input &&
    same "block size with another thread count" out small.xz
run 0 "decompress small Blocks" "$VURO" -dc small.xz && same "small Blocks round trip" out input

# --block-size means the same with one thread: Blocks of exactly SIZE uncompressed bytes, the
# last one holding the rest, as many as the threaded encoder makes.
while read -r size bytes; do
    blocks=$(((input_size + bytes - 1) / bytes))
    run 0 "-T1 --block-size=$size" "$VURO" -c -T1 --block-size="$size" input || continue
    mv out t1.xz
    "$VURO" -lv t1.xz > lv
    got=$(sed -n 's/^  Blocks: *\([0-9][0-9]*\)$/\1/p' lv)
    [ "$got" = "$blocks" ] || fail "-T1 --block-size=$size: $got Blocks, expected $blocks"
    sed -n '/^  Blocks:$/,$p' lv | awk -v b="$bytes" -v n="$blocks" '/^ *[0-9]/ && $2 < n && $6 != b { exit 1 }' ||
        fail "-T1 --block-size=$size: a Block does not hold $bytes bytes"
    run 0 "-T1 --block-size=$size round trip" "$VURO" -dc t1.xz && same "-T1 --block-size=$size" out input
    # Random access across the first Block boundary: these Block Headers store no sizes, so the
    # reader must place the second Block from the Index.
    [ "$blocks" -gt 1 ] || continue
    run 0 "-T1 --block-size=$size random access" "$VURO" -dc --range=$((bytes - 10)):20 t1.xz
    tail -c +$((bytes - 9)) input | head -c 20 > want
    same "-T1 --block-size=$size random access" out want
done <<CASES
64KiB 65536
1m 1048576
1000000 1000000
4M 4194304
CASES
# Blocks far larger than a file of known size cost no more than the file: it is one Block. From
# a pipe the size is unknown; if the Blocks do not fit in memory, the message says why.
head -c 36000 text1m > small
run 0 "--block-size=64G on a small file" "$VURO" -c -T4 --block-size=64G small &&
    "$VURO" -dc < out | cmp -s - small || fail "--block-size=64G on a small file: round trip"
# (Under AddressSanitizer a failed allocation must return null as it does without it.)
if cat small | ASAN_OPTIONS="${ASAN_OPTIONS:-}:allocator_may_return_null=1" \
    "$VURO" -c -T4 --block-size=64G > out 2>err; then
    "$VURO" -dc < out | cmp -s - small || fail "--block-size=64G from a pipe: round trip"
else
    expect_err "--block-size=64G from a pipe" "(--block-size)"
fi

# A limit that one thread meets: fewer threads, said with -v, same output.
run 0 "threads within a memory limit" "$VURO" -v -c -T16 -M 200M --block-size=256K input
same "threads within a memory limit" out default.xz
expect_err "threads within a memory limit" "threads to stay within the memory limit"

while read -r status opts; do
    run "$status" "invalid $opts" "$VURO" -c $opts text1m
done <<CASES
1 -T abc
1 -T -1
1 -T 16385
1 --threads=
1 --block-size=0
1 --block-size=10%
1 --block-size=12Q
CASES

run 0 "help lists --threads" "$VURO" --help
grep -q -- '--threads' out || fail "help: --threads not listed"
grep -q -- '--block-size' out || fail "help: --block-size not listed"
finish
