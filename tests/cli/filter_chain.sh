# Custom filter chains: --filters and the single filter options write what one library call
# with the same chain writes, 7zz reads it, and bad chains are shown with a caret.
#   sh filter_chain.sh PATH/TO/vuro FIXTURES_DIR PATH/TO/encode_filter_chain
. "$(dirname "$0")/lib.sh"
TOOL=$3
require_format xz
have_7zz=false
command -v 7zz >/dev/null 2>&1 && have_7zz=true

cp "$FIX/x86-64k" "$FIX/text64k" .

# FILE|OPTIONS|CHAIN: `vuro OPTIONS` (shell words) must write what the library writes for CHAIN
# with its streaming, its one-call or its threaded encoder. The input comes through a pipe: for
# a regular file smaller than a preset's dictionary the command would fit the dictionary to it.
while IFS='|' read -r file opts chain; do
    what="$file $opts"
    eval "set -- $opts"
    run 0 "$what" sh -c 'f=$1; shift; cat "$f" | "$@"' sh "$file" "$VURO" -c -C crc32 "$@" ||
        continue
    mv out by-command.xz
    "$TOOL" "$chain" 1 streamed.xz buffered.xz threaded.xz < "$file" ||
        { fail "library encodes '$chain'"; continue; }
    cmp -s by-command.xz streamed.xz || cmp -s by-command.xz buffered.xz ||
        cmp -s by-command.xz threaded.xz ||
        fail "$what differs from what the library writes for '$chain'"
    run 0 "$what decodes" "$VURO" -dc by-command.xz && same "$what decodes" out "$file"
    if $have_7zz; then
        7zz e -so -txz by-command.xz > unpacked 2>7zz.log || fail "7zz rejects $what: $(tail -3 7zz.log)"
        same "7zz extracts $what" unpacked "$file"
    fi
done <<CASES
text64k|--filters=6|lzma2:preset=6
text64k|--filters=-1e|lzma2:preset=1e
text64k|--filters=lzma2:dict=64KiB,lc=0,lp=2,pb=0,mode=fast,nice=32,mf=hc4,depth=20|lzma2:dict=64KiB,lc=0,lp=2,pb=0,mode=fast,nice=32,mf=hc4,depth=20
text64k|--filters=delta:dist=4--lzma2:preset=0,mf=bt2|delta:dist=4 lzma2:preset=0,mf=bt2
x86-64k|'--filters=x86 lzma2:preset=1'|x86 lzma2:preset=1
x86-64k|--x86=start=4096 --lzma2=preset=1|x86:start=4KiB lzma2:preset=1
x86-64k|--arm --lzma2=preset=0|arm lzma2:preset=0
x86-64k|--armthumb --lzma2=preset=0|armthumb lzma2:preset=0
x86-64k|--arm64=start=8 --lzma2=preset=0|arm64:start=8 lzma2:preset=0
x86-64k|--powerpc --lzma2=preset=0|powerpc lzma2:preset=0
x86-64k|--ia64 --lzma2=preset=0|ia64 lzma2:preset=0
x86-64k|--sparc --lzma2=preset=0|sparc lzma2:preset=0
x86-64k|--riscv --lzma2=preset=0|riscv lzma2:preset=0
x86-64k|--x86 --delta --delta=dist=2 --lzma2=preset=0|x86 delta:dist=1 delta:dist=2 lzma2:preset=0
x86-64k|--x86 --filters='arm64 lzma2:preset=0'|arm64 lzma2:preset=0
x86-64k|--filters='x86 lzma2:preset=1' -0|lzma2:preset=0
x86-64k|--filters='x86 lzma2:preset=1' -e|lzma2:preset=6e
x86-64k|-0 --filters='x86 lzma2:preset=1'|x86 lzma2:preset=1
x86-64k|-e --sparc --lzma2=preset=2|sparc lzma2:preset=2
CASES

# Raw files take the chain in both directions; they may end with LZMA1.
for chain in "delta:dist=3 lzma2:preset=0" "x86 lzma1:preset=1,lc=0"; do
    run 0 "raw $chain" "$VURO" -c -F raw "--filters=$chain" x86-64k || continue
    mv out packed.raw
    run 0 "raw $chain decodes" "$VURO" -dc -F raw "--filters=$chain" packed.raw &&
        same "raw $chain decodes" out x86-64k
done

# STATUS|OPTIONS|MESSAGE|SHOWN|CARET: the message, the chain as shown and the caret line.
while IFS='|' read -r status opts message shown caret; do
    eval "set -- $opts"
    run "$status" "$opts" "$VURO" -c "$@" x86-64k || continue
    printf '%s\n' "vuro: $message" "vuro: $shown" "vuro: $caret" > expected-err
    same "$opts shows the fault" err expected-err
    [ -s out ] && fail "$opts wrote output"
done <<CASES
1|--filters='x86 lzma2:foo=1'|Unknown option name|x86 lzma2:foo=1|          ^
1|--lzma2=dict=1T|Invalid multiplier suffix (KiB, MiB, or GiB)|--lzma2=dict=1T|              ^
1|--x86=start=1x|Invalid multiplier suffix (KiB, MiB, or GiB)|--x86=start=1x|             ^
1|--delta=dist=300 --lzma2=preset=6|Value out of range|--delta=dist=300|             ^
1|--x86|Invalid filter chain ('lzma2' missing at the end?)|--x86|     ^
1|--x86 --arm --sparc --riscv --lzma2=preset=1|The maximum number of filters is four|--x86 --arm --sparc --riscv --lzma2=preset=1|                            ^
1|--filters=6f|Unsupported flag in the preset|6f| ^
1|--lzma1=preset=0|This filter cannot be used in the .xz format|--lzma1=preset=0|  ^
1|--filters='arm:start=1 lzma2'|The start offset of this filter must be a multiple of 4|arm:start=1 lzma2|          ^
1|--ia64=start=8 --lzma2=preset=1|The start offset of this filter must be a multiple of 16|--ia64=start=8|             ^
CASES

# A chain that a later preset replaced is not checked for completeness.
run 0 "preset after an incomplete chain" "$VURO" -c --x86 -6 x86-64k

run 1 ".lzma with a custom chain" "$VURO" -c -F lzma --filters=6 x86-64k &&
    expect_err ".lzma with a custom chain" "custom filter chains"

# -vv names the chain used, also for a plain preset.
run 0 "-vv with a chain" "$VURO" -vv -c --filters="x86 lzma2:preset=0" x86-64k &&
    expect_err "-vv with a chain" \
        "filters x86 lzma2:dict=256KiB,lc=3,lp=0,pb=2,mode=fast,nice=128,mf=hc3,depth=4"
run 0 "-vv with a preset" "$VURO" -vv -c -9e x86-64k &&
    expect_err "-vv with a preset" "preset 9e, filters lzma2:dict=64MiB,"

run 0 "--filters-help" "$VURO" --filters-help &&
    for line in "lzma2:preset=<0-9[e]>,dict=<4KiB-1536MiB>,lc=<0-4>" "x86:start=<0-4294967295>" \
        "delta:dist=<1-256>"; do
        grep -q -F -- "$line" out || fail "--filters-help lacks '$line'"
    done

finish
