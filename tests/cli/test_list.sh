# vuro -l and -lv: the figures shown agree with the files' sizes and with what they decompress
# to; Streams, Blocks, padding and filter chains are read from the files without decoding.
. "$(dirname "$0")/lib.sh"
require_format xz

# human BYTES: the figure as the listing shows it ("17 B", "9.30 KiB", "64.0 KiB", "123 KiB").
human() {
    awk -v b="$1" 'BEGIN { split("B KiB MiB GiB TiB", u, " "); v = b; i = 1
        while (v >= 1024 && i < 5) { v /= 1024; i++ }
        if (i == 1) printf "%d B\n", b
        else if (v < 10) printf "%.2f %s\n", v, u[i]
        else if (v < 100) printf "%.1f %s\n", v, u[i]
        else printf "%.0f %s\n", v, u[i] }'
}
size_of() { stat -c %s "$1"; }

cp "$FIX/text64k" "$FIX/text1m" "$FIX/text-delta4.xz" "$FIX/text1m-multiblock.xz" .
"$VURO" -c -6 text64k > one.xz
"$VURO" -c -0 -C sha256 text1m > other.xz
# Two Streams with Stream Padding between and after them.
{ cat one.xz; printf '\0\0\0\0'; cat other.xz; printf '\0\0\0\0\0\0\0\0'; } > padded.xz
cat text64k text1m > padded
files="one.xz padded.xz text-delta4.xz text1m-multiblock.xz"
if command -v 7zz >/dev/null 2>&1; then
    cat text1m text1m text1m > text3m
    7zz a -txz -mx=1 -mmt=4 mt.xz text3m >/dev/null 2>&1 || fail "7zz could not compress"
    files="$files mt.xz"
fi

for f in $files; do
    run 0 "-lv $f" "$VURO" -lv "$f" || continue
    mv out lv
    plain=$("$VURO" -dc "$f" | wc -c)
    packed=$(size_of "$f")
    grep -q "^  Compressed size:.*($packed B)\$" lv || fail "-lv $f: compressed size is not $packed"
    grep -q "^  Uncompressed size:.*($plain B)\$" lv || fail "-lv $f: uncompressed size is not $plain"
    blocks=$(sed -n 's/^  Blocks: *\([0-9][0-9]*\)$/\1/p' lv)
    rows=$(sed -n '/^  Blocks:$/,$p' lv | grep -c '^ *[0-9]')
    [ "$blocks" = "$rows" ] || fail "-lv $f: $blocks Blocks but $rows Block rows"
    # The Block rows cover the file: the last Block's uncompressed offset plus its size is the
    # uncompressed size.
    last=$(sed -n '/^  Blocks:$/,$p' lv | awk '/^ *[0-9]/ { e = $4 + $6 } END { print e }')
    [ "$last" = "$plain" ] || fail "-lv $f: Blocks end at $last, expected $plain"

    run 0 "-l $f" "$VURO" -l "$f" || continue
    line=$(sed -n 2p out)
    want_c=$(human "$packed")
    want_u=$(human "$plain")
    case $line in
        *" $want_c "*" $want_u "*" $f") ;;
        *) fail "-l $f: '$line' lacks '$want_c' and '$want_u'" ;;
    esac
done

# Streams and padding of the padded file, Block filter chains of the Delta fixture, and the
# check of every Block read from the file.
"$VURO" -lv padded.xz > lv
grep -q '^  Streams: *2$' lv || fail "-lv padded.xz: not 2 Streams"
grep -q '^  Stream Padding: *12 B$' lv || fail "-lv padded.xz: padding is not 12 B"
one=$(size_of one.xz)
sed -n '/^  Streams:$/,/^  Blocks:$/p' lv | awk -v o="$one" '$1 == 1 && $9 != 4 { exit 1 }
    $1 == 2 && ($3 != o + 4 || $9 != 8) { exit 1 }' || fail "-lv padded.xz: Stream offsets or padding wrong"
sed -n '/^  Blocks:$/,$p' lv | awk '$1 == 2 && length($9) != 64 { exit 1 }' ||
    fail "-lv padded.xz: the SHA-256 values are not shown"
"$VURO" -lv text-delta4.xz > lv
grep -q 'delta:dist=4 lzma2:dict=' lv || fail "-lv text-delta4.xz: filter chain not shown: $(tail -1 lv)"

# Several files: a totals line.
run 0 "-l several" "$VURO" -l one.xz padded.xz
tail -1 out | grep -q ' 3 .* 2 files$' || fail "-l several: totals line: $(tail -1 out)"
run 0 "-lv several" "$VURO" -lv one.xz padded.xz
grep -q '^  Files: *2$' out || fail "-lv several: no totals"

# lzip members are counted from their trailers; .lzma says what its header holds.
cp "$FIX/text-lzip6.lz" "$FIX/text-go.lzma" .
cat text-lzip6.lz text-lzip6.lz > two.lz
run 0 "-l lzip" "$VURO" -l two.lz
grep -q '2 members; uncompressed 128 KiB' out || fail "-l lzip: $(cat out)"
run 0 "-l lzma" "$VURO" -l text-go.lzma
grep -q 'dictionary 8.00 MiB; uncompressed size not stored' out || fail "-l lzma: $(cat out)"
run 0 "-lv lzip" "$VURO" -lv two.lz
grep -q '^  Members: *2$' out && grep -q '^  Dictionary size: ' out || fail "-lv lzip: $(cat out)"
[ "$(sed -n '/^  Members:$/,$p' out | grep -c '^ *[0-9]')" = 2 ] || fail "-lv lzip: not 2 member rows"

# What -lv adds: whether threads can share the decoding (the threaded encoder stores both sizes
# in every Block Header, the single-threaded one none), and the memory for one thread and for
# the threads the command would use. -lvv adds columns per Block, such as the sizes stored.
"$VURO" -c -T4 --block-size=16K text64k > threaded.xz
"$VURO" -c -T1 --block-size=16K text64k > single.xz
while read -r file threads sizes flags; do
    run 0 "-lv -T$threads $file" "$VURO" -lv -T"$threads" "$file" || continue
    grep -q "^  Sizes in headers:  $sizes" out || fail "-lv $file: sizes in headers: $(cat out)"
    case $threads in
        1) grep -q '^  Memory needed: .* with one thread$' out ;;
        *) grep -q "^  Memory needed: .* with one thread, .* with $threads threads\$" out ;;
    esac || fail "-lv -T$threads $file: memory: $(grep Memory out)"
    grep -q '^  Reader version:    vuro [0-9]' out || fail "-lv $file: no reader version"
    run 0 "-lvv $file" "$VURO" -lvv "$file" || continue
    # (the Memory column is a figure and its unit)
    sed -n '/^  Blocks:$/,$p' out | awk -v f="$flags" 'NR == 2 && $12 != "Sizes" { exit 1 }
        NR > 2 && $13 != f { exit 1 }' || fail "-lvv $file: Sizes column: $(cat out)"
done <<CASES
threaded.xz 3 yes cu
single.xz 1 no --
CASES

# The Index is held within -M: a file of 4096 Blocks needs more than 10 KiB for it.
"$VURO" -T4 --block-size=16 -c text64k > many.xz
run 0 "-l many Blocks" "$VURO" -l many.xz
grep -q ' 4096 ' out || fail "-l many Blocks: $(cat out)"
run 1 "-l -M over the limit" "$VURO" -l -M 10KiB many.xz
expect_err "-l -M over the limit" "memory limit exceeded: needs "
[ ! -s out ] || fail "-l -M over the limit: something was listed: $(cat out)"

# Standard input redirected from a file is listed like the file; a pipe cannot be.
run 0 "-l from a file on stdin" sh -c "\"$VURO\" -l < one.xz"
grep -q '(stdin)$' out || fail "-l from a file on stdin: $(cat out)"
run 1 "-l from a pipe" sh -c "cat one.xz | \"$VURO\" -l"
expect_err "-l from a pipe" "seekable"

# --json: one document for all files, read back here with a JSON reader. Its figures must be
# those of the tables, integers must be JSON numbers, and odd file names must stay valid JSON.
if command -v python3 >/dev/null 2>&1; then
    odd=$(printf 'odd "name"\\ \377.xz')
    cp one.xz "$odd"
    jfiles="$files two.lz text-go.lzma"
    i=0
    for f in $jfiles; do
        i=$((i + 1))
        "$VURO" -lv "$f" > "table.$i" || fail "-lv $f for --json"
        size_of "$f" > "size.$i"
    done
    run 0 "-l --json" "$VURO" -l --json $jfiles "$odd" && mv out brief.json
    run 0 "-lv --json" "$VURO" -lv --json $jfiles && mv out full.json
    python3 - brief.json full.json $jfiles <<'PYTHON' || fail "--json does not match the tables"
import json, re, sys

def load(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))

def ints_are_numbers(value, where):
    if isinstance(value, dict):
        for k, v in value.items():
            ints_are_numbers(v, where + "." + k)
    elif isinstance(value, list):
        for k, v in enumerate(value):
            ints_are_numbers(v, "%s[%d]" % (where, k))
    elif isinstance(value, str):
        assert not re.fullmatch(r"[0-9]+", value) or where.endswith(("check_value", "crc32")), \
            "%s: a number written as a string: %r" % (where, value)

def field(table, label):
    m = re.search(r"^  %s: +(.*)$" % re.escape(label), table, re.M)
    return m.group(1) if m else None

def exact(table, label):
    m = re.search(r"\((\d+) B\)$", field(table, label) or "")
    return int(m.group(1)) if m else None

def rows(table, heading):
    part = table.split("\n  %s:\n" % heading, 1)[1].split("\n")[1:]
    return [line.split() for line in part if re.match(r"^ +\d", line)]

brief, full = load(sys.argv[1]), load(sys.argv[2])
names = sys.argv[3:]
ints_are_numbers(brief, "brief")
ints_are_numbers(full, "full")
assert [f["name"] for f in full["files"]] == names, [f["name"] for f in full["files"]]
assert brief["files"][-1]["name"] == 'odd "name"\\ \u00ff.xz', brief["files"][-1]["name"]
for i, (f, b) in enumerate(zip(full["files"], brief["files"]), 1):
    table = open("table.%d" % i).read()
    name = f["name"]
    # What the brief document has, the full one has the same.
    for k, v in b.items():
        assert f[k] == v, (name, k, v, f[k])
    assert f["compressed_size"] == int(open("size.%d" % i).read()) == exact(table, "Compressed size"), name
    if f["uncompressed_size"] is not None:
        assert f["uncompressed_size"] == exact(table, "Uncompressed size"), name
    assert f["check"] == field(table, "Check"), (name, f["check"])
    assert f["minimum_vuro_version"] in field(table, "Reader version"), name
    mem = f["memory_needed"]
    assert 0 < mem["one_thread"] <= mem["with_threads"], (name, mem)
    if f["format"] == "xz":
        assert f["streams"] == int(field(table, "Streams")) == len(f["stream_list"]), name
        assert f["blocks"] == int(field(table, "Blocks")) == len(f["block_list"]), name
        assert f["all_block_headers_store_sizes"] == field(table, "Sizes in headers").startswith("yes"), name
        for s, r in zip(f["stream_list"], rows(table, "Streams")):
            assert [s["number"], s["blocks"], s["compressed_offset"], s["uncompressed_offset"],
                    s["compressed_size"], s["uncompressed_size"], s["padding"]] == \
                   [int(r[k]) for k in (0, 1, 2, 3, 4, 5, 8)], (name, s, r)
        for blk, r in zip(f["block_list"], rows(table, "Blocks")):
            assert [blk["stream"], blk["number"], blk["compressed_offset"], blk["uncompressed_offset"],
                    blk["total_size"], blk["uncompressed_size"], blk["header_size"]] == \
                   [int(r[k]) for k in (0, 1, 2, 3, 4, 5, 7)], (name, blk, r)
            assert (blk["check_value"] or "-") == r[8] and blk["filters"] == " ".join(r[9:]), (name, blk, r)
        assert sum(blk["uncompressed_size"] for blk in f["block_list"]) == f["uncompressed_size"], name
    elif f["format"] == "lzip":
        assert f["members"] == int(field(table, "Members")) == len(f["member_list"]), name
        for m, r in zip(f["member_list"], rows(table, "Members")):
            assert [m["number"], m["offset"], m["member_size"], m["uncompressed_size"]] == \
                   [int(x) for x in r[:4]] and m["crc32"] == r[-1], (name, m, r)
    else:
        assert f["uncompressed_size"] is None and f["ratio"] is None, name
        assert f["lc"] == 3 and f["lp"] == 0 and f["pb"] == 2, name
t = full["totals"]
assert t["files"] == len(names)
for k in ("compressed_size", "streams", "blocks"):
    assert t[k] == sum(f.get(k, 0) for f in full["files"]), k
assert t["uncompressed_size"] is None
PYTHON
    run 1 "--json without -l" "$VURO" -t --json one.xz
    expect_err "--json without -l" "--json works only with --list"
else
    echo "SKIP: no python3 to read the JSON" >&2
fi

# What cannot be listed.
run 1 "-l pipe" "$VURO" -l /dev/stdin < /dev/null
run 1 "-l plain file" "$VURO" -l text64k
expect_err "-l plain file" "not in a supported format"
head -c 1000 other.xz > cut.xz
run 1 "-l truncated" "$VURO" -l cut.xz
expect_err "-l truncated" "cut.xz"
# One bad file does not stop the others.
run 1 "-l bad and good" "$VURO" -l text64k one.xz
grep -q 'one.xz$' out || fail "-l bad and good: one.xz not listed"

finish
