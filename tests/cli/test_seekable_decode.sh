# Regular files are decoded by position: lzip members and .xz Blocks are found ahead and decoded
# on several threads. Whatever the file, sound or not, the outcome is the one of the same bytes
# through a pipe, which is decoded in a single pass: the same output, exit status and message.
. "$(dirname "$0")/lib.sh"
require_format xz
have_format lzip decode || { echo "SKIP: no lzip decoder" >&2; exit 77; }

# 2.1 MiB; under emulation (cross builds), where each of the many runs below is slow, half of
# that, which still makes several Blocks, Streams and members.
if [ -n "${VURO_TESTS_EMULATED:-}" ]; then
    head -c 524288 "$FIX/text1m" > text512k
    cat text512k "$FIX/x86-64k" text512k > plain
else
    cat "$FIX/text1m" "$FIX/x86-64k" "$FIX/text1m" > plain
fi
"$VURO" -T1 -6 -c --block-size=300KiB plain > sized.xz
head -c 700000 plain > part1
tail -c +700001 plain > part2
"$VURO" -T1 -c part1 > s1.xz
"$VURO" -T2 --block-size=200KiB -c part2 > s2.xz
{ cat s1.xz; printf '\0\0\0\0'; cat s2.xz; } > streams.xz
files="sized.xz streams.xz"
if command -v plzip >/dev/null 2>&1; then
    plzip -6 -n2 -B 256KiB -c plain > members.lz
    files="$files members.lz"
fi

# Damage of every kind: trailing garbage, a flipped byte early and late, and cuts.
for f in $files; do
    size=$(wc -c < "$f")
    { cat "$f"; printf 'garbage'; } > "trailing-$f"
    cp "$f" "early-$f"
    printf '\125' | dd of="early-$f" bs=1 seek=$((size / 5)) conv=notrunc 2>/dev/null
    cp "$f" "late-$f"
    printf '\125' | dd of="late-$f" bs=1 seek=$((size - 30)) conv=notrunc 2>/dev/null
    head -c $((size / 2)) "$f" > "half-$f"
    head -c $((size - 3)) "$f" > "cut-$f"
done

for f in $files trailing-* early-* late-* half-* cut-*; do
    for t in 1 4; do
        "$VURO" -dc -T"$t" "$f" > file.out 2> file.err
        file_status=$?
        cat "$f" | "$VURO" -dc -T"$t" > pipe.out 2> pipe.err
        pipe_status=$?
        [ "$file_status" = "$pipe_status" ] ||
            fail "$f -T$t: exit status $file_status from the file, $pipe_status from a pipe"
        same "$f -T$t" file.out pipe.out
        sed "s|$f|(stdin)|" file.err > file.err.named
        same "$f -T$t messages" file.err.named pipe.err
    done
    case $f in
        sized.xz | streams.xz | members.lz) same "$f" file.out plain ;;
    esac
done

finish
