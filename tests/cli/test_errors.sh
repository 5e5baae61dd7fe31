# Damaged input, resource limits and bad usage: the right words, the right exit status, and no
# partial output left behind.
. "$(dirname "$0")/lib.sh"
require_format xz

cp "$FIX/text1m" plain
chmod u+w plain
# Through a pipe, so that the preset's full 8 MiB dictionary is used, not one fitted to the file.
cat plain | "$VURO" -c -6 > good.xz || { echo "cannot compress" >&2; exit 1; }
size=$(stat -c %s good.xz)

# flip FILE OFFSET: inverts one byte in place.
flip() {
    byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "$(printf '\\%03o' $((255 - byte)))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

# Each damaged file fails as a file, with -c and with -t; the file mode leaves nothing behind.
# The damage is near the end, after most of the output was written.
cp good.xz late.xz && flip late.xz $((size - 200))
cp good.xz header.xz && flip header.xz 8
head -c $((size - 100)) good.xz > cut.xz
head -c 30 good.xz > stub.xz
printf 'hello, this is not compressed\n' > text.xz
: > zero.xz
while read -r file words; do
    run 1 "$file -c" "$VURO" -dc "$file" && expect_err "$file -c" "$file: $words"
    run 1 "$file -t" "$VURO" -t "$file" && expect_err "$file -t" "$words"
    out_name=${file%.xz}
    run 1 "$file" "$VURO" -d "$file"
    [ -e "$file" ] || fail "$file: the input must be kept"
    [ ! -e "$out_name" ] || fail "$file: partial output $out_name left behind"
    no_temp_files "$file"
done <<CASES
late.xz compressed data is corrupt
header.xz compressed data is corrupt
cut.xz unexpected end of input
stub.xz unexpected end of input
text.xz not in a supported format
zero.xz unexpected end of input
CASES

# What was decoded before the input broke off still reaches standard output, and is the start
# of the original.
run 1 "cut stream to stdout" sh -c "'$VURO' -dc < cut.xz"
got=$(wc -c < out)
[ "$got" -gt 1000000 ] || fail "cut stream to stdout: only $got bytes decoded before the error"
head -c "$got" plain | cmp -s - out || fail "cut stream to stdout: output is not a prefix"

# After a Stream: Stream Padding (zero bytes in fours) and further Streams are part of the
# format; anything else is trailing garbage, named as such, unless --single-stream says to stop
# after the first Stream.
{ cat good.xz; printf 'trailing'; } > trailing.xz
{ cat good.xz; printf '\0\0\0\0'; } > padded.xz
{ cat good.xz; printf '\0\0\0\0'; cat good.xz; } > two.xz
{ cat good.xz; printf '\0\0\0\0TRAILINGGARBAGE'; } > padded-garbage.xz
{ cat good.xz; printf '\0\0\0'; } > bad-padding.xz
{ cat good.xz; printf '\0\0\0'; cat good.xz; } > bad-padding-two.xz
cat plain plain > plain2
while read -r file status want words; do
    run "$status" "$file" "$VURO" -dc "$file" || continue
    [ "$words" = - ] || expect_err "$file" "$file: $words"
    same "$file" out "$want"
    run 0 "$file --single-stream" "$VURO" -dc --single-stream "$file" &&
        same "$file --single-stream" out plain
done <<CASES
trailing.xz 1 plain trailing garbage after the end of the compressed data
padded-garbage.xz 1 plain trailing garbage after the end of the compressed data
bad-padding.xz 1 plain compressed data is corrupt
bad-padding-two.xz 1 plain compressed data is corrupt
padded.xz 0 plain -
two.xz 0 plain2 -
CASES
run 1 "trailing garbage -t" "$VURO" -t trailing.xz && expect_err "trailing garbage -t" "trailing garbage"

# Closed standard descriptors: data meant for a closed standard output, or read from a closed
# standard input, is an error (with a message), never lost in silence. A run that does not use
# them does not care.
: > empty
"$VURO" -c empty > empty.xz
while read -r status words cmd; do
    if run "$status" "$cmd" sh -c "'$VURO' $cmd"; then
        [ "$words" = - ] || expect_err "$cmd" "$words"
    fi
done <<CASES
1 write -c plain >&-
1 write -dc good.xz >&-
1 write -dc empty.xz >&-
1 write <plain >&-
1 read <&- >closed-stdin.xz
1 read -dc <&-
1 write --help >&-
1 write --version >&-
1 write --version >/dev/full
0 - -t good.xz >&-
0 - -k plain -S .closed >&- <&-
CASES
[ -s plain.closed ] || fail "closed descriptors: the file output must still be written"

# Memory limits: the decoder needs a window as large as the Block (the file is smaller than the
# 8 MiB dictionary of -6); the encoder far more at -9.
run 1 "decoder memory limit" "$VURO" -dc -M 1MiB good.xz
expect_err "decoder memory limit" "memory limit exceeded: needs 2 MiB"
run 0 "decoder memory limit met" "$VURO" -dc --memlimit=20M good.xz && same "memlimit met" out plain
run 0 "percent memory limit" "$VURO" -t -M 50% good.xz
# A limit below 1 MiB is shown as given, not rounded up to "1 MiB".
run 1 "small memory limit" "$VURO" -t -M 1000K good.xz
expect_err "small memory limit" "(the limit is 1000 KiB)"
# (from a pipe: a file's size would shrink the dictionary and with it the need)
run 1 "encoder memory limit" sh -c 'cat plain | "$0" -c -9 -M 100M' "$VURO"
expect_err "encoder memory limit" "memory limit exceeded: needs"

# Write failures: a full device, and a file size limit (EFBIG) while writing a file.
run 1 "full device" sh -c "'$VURO' -c plain > /dev/full"
expect_err "full device" "write error"
head -c 300000 /dev/urandom > noise
run 1 "file size limit" sh -c "ulimit -f 64; '$VURO' noise"
expect_err "file size limit" "write error"
[ -e noise ] && [ ! -e noise.xz ] || fail "file size limit: input must stay, no output"
no_temp_files "file size limit"

# An interrupted run removes its temporary file and keeps the input. The input must still be
# in work when the signal comes: random bytes are stored at tens of MB/s and could be done
# within the second, but their base64 text (no long matches, yet compressible) keeps -9e busy
# for several seconds.
head -c 22500000 /dev/urandom | base64 -w0 > big
"$VURO" -9e big 2>/dev/null &
pid=$!
sleep 1
kill -TERM "$pid" 2>/dev/null
wait "$pid"
status=$?
if [ "$status" -ne 0 ]; then
    [ -e big ] && [ ! -e big.xz ] || fail "interrupt: input must stay, no output"
    no_temp_files "interrupt"
fi
rm -f big big.xz

# Usage errors.
while read -r status words args; do
    run "$status" "usage: $args" "$VURO" $args && expect_err "usage: $args" "$words"
done <<CASES
1 '--bogus' --bogus
1 '--bogus' -k --bogus=1 plain
1 ambiguous --s plain
1 allow --keep=yes plain
1 requires --check
1 invalid -Z plain
1 unknown --check=md5 plain
1 unknown --format=zip plain
1 invalid -M 12X plain
1 invalid -M -5 plain
CASES
# -qq silences usage errors too, the hint to --help with them.
for args in "--bogus" "-M 12X plain" "--range=x -d good.xz"; do
    run 1 "-qq $args" "$VURO" -qq $args && { [ ! -s err ] || fail "-qq $args: printed $(cat err)"; }
done

# Every size option reads sizes alike: k, m and g in either case, with or without "i" and "B".
# --range shows the value read; -M and --block-size take the same spellings. (Under emulation
# the Block sizes are given 64 KiB to cut: a thousand 1 KiB Blocks take seconds there.)
blocked=plain
if [ -n "${VURO_TESTS_EMULATED:-}" ]; then
    head -c 65536 plain > plain64k
    blocked=plain64k
fi
while read -r text bytes; do
    run 0 "--range=$text:3" "$VURO" -dc --range="$text:3" good.xz || continue
    tail -c +$((bytes + 1)) plain | head -c 3 > want
    same "--range=$text:3" out want
    [ "$bytes" = 0 ] || run 0 "--block-size=$text" "$VURO" -c -T1 --block-size="$text" "$blocked"
done <<CASES
1000 1000
1k 1024
1K 1024
1KiB 1024
1KB 1024
1kB 1024
1Ki 1024
1m 1048576
1MiB 1048576
0g 0
0GiB 0
CASES
for limit in 1g 1G 1GiB 1GB 100m 100M 100MiB 50% 100% max 0; do
    run 0 "-M $limit" "$VURO" -t -M "$limit" good.xz
done
for text in 1kk 1iB 1.5M 1MiBB M 101% 0% -1K " 1K"; do
    run 1 "bad size '$text'" "$VURO" -t -M "$text" good.xz && expect_err "bad size '$text'" "invalid"
    run 1 "bad range '$text'" "$VURO" -dc --range="$text" good.xz
done

# Bad defaults name the variable they came from; file names have no place there.
for defaults in --bogus plain "-k --check=md5"; do
    run 1 "VURO_DEFAULTS=$defaults" env VURO_DEFAULTS="$defaults" "$VURO" -t good.xz &&
        expect_err "VURO_DEFAULTS=$defaults" "VURO_DEFAULTS: "
done

# A file that is not there is an error in every mode, not a warning about its name.
for mode in "" -d -t -k; do
    run 1 "missing file $mode" "$VURO" $mode missing.xz &&
        expect_err "missing file $mode" "missing.xz: No such file or directory"
done
if ! have_format lzma encode; then
    run 1 "lzma format" "$VURO" -c --format=lzma plain
    expect_err "lzma format" "not supported by this build"
fi
run 0 "help" "$VURO" --help
grep -q -- '--memlimit' out || fail "help: --memlimit not listed"
run 0 "version" "$VURO" --version
grep -q "^libvuro [0-9]" out || fail "version: no library version: $(cat out)"

finish
