"""One-call and incremental coding: round trips in every format, peer files, errors, the
incremental semantics, threads and memory limits."""
import array
import os

import numpy
import pytest

import vuro
from conftest import peer, run

DATA = b"".join(b"%d: the quick brown fox jumps over the lazy dog\n" % i for i in range(6000))
RAW_LZMA2 = [{"id": vuro.FILTER_LZMA2, "preset": 1}]
RAW_LZMA1 = [{"id": vuro.FILTER_LZMA1, "preset": 1}]


@pytest.mark.parametrize("compress_args, decompress_args", [
    ({}, {}),
    ({"check": vuro.CHECK_NONE}, {}),
    ({"check": vuro.CHECK_CRC32}, {"format": vuro.FORMAT_XZ}),
    ({"check": vuro.CHECK_SHA256, "preset": 9 | vuro.PRESET_EXTREME}, {}),
    ({"format": vuro.FORMAT_ALONE}, {}),
    ({"format": vuro.FORMAT_ALONE, "filters": [{"id": vuro.FILTER_LZMA1, "dict_size": 1 << 16}]},
     {"format": vuro.FORMAT_ALONE}),
    ({"format": vuro.FORMAT_RAW, "filters": RAW_LZMA2},
     {"format": vuro.FORMAT_RAW, "filters": RAW_LZMA2}),
    ({"format": vuro.FORMAT_RAW, "filters": RAW_LZMA1},
     {"format": vuro.FORMAT_RAW, "filters": RAW_LZMA1}),
    ({"filters": [{"id": vuro.FILTER_DELTA, "dist": 4},
                  {"id": vuro.FILTER_X86, "start_offset": 16},
                  {"id": vuro.FILTER_LZMA2, "preset": 3, "lc": 4, "lp": 0, "pb": 0,
                   "mf": vuro.MF_HC4, "mode": vuro.MODE_FAST, "nice_len": 32}]}, {}),
    ({"filters": "x86 lzma2:preset=9e"}, {}),
    ({"format": vuro.FORMAT_RAW, "filters": "delta:dist=2 lzma2:dict=64KiB"},
     {"format": vuro.FORMAT_RAW, "filters": "delta:dist=2 lzma2:dict=64KiB"}),
])
def test_round_trip(compress_args, decompress_args):
    packed = vuro.compress(DATA, **compress_args)
    assert len(packed) < len(DATA) // 10
    assert vuro.decompress(packed, **decompress_args) == DATA
    # Incrementally, in pieces of every size, gives the same.
    c = vuro.Compressor(**compress_args)
    pieces = [c.compress(DATA[i:i + 7777]) for i in range(0, len(DATA), 7777)]
    streamed = b"".join(pieces) + c.flush()
    assert vuro.decompress(streamed, **decompress_args) == DATA
    d = vuro.Decompressor(**decompress_args)
    out = b"".join(d.decompress(streamed[i:i + 1000]) for i in range(0, len(streamed), 1000))
    assert out == DATA and d.eof and d.unused_data == b""


def test_empty_input_round_trips():
    for fmt in (vuro.FORMAT_XZ, vuro.FORMAT_ALONE):
        assert vuro.decompress(vuro.compress(b"", format=fmt)) == b""


@pytest.mark.parametrize("buffer", [
    bytearray(DATA), memoryview(DATA), numpy.frombuffer(DATA, dtype=numpy.uint8),
    numpy.frombuffer(DATA[:len(DATA) // 4 * 4], dtype=numpy.int32), array.array("b", DATA),
])
def test_any_contiguous_buffer_is_taken(buffer):
    expected = memoryview(buffer).tobytes()
    assert vuro.decompress(vuro.compress(buffer)) == expected
    assert vuro.decompress(memoryview(vuro.compress(buffer))) == expected


def test_non_contiguous_buffer_is_refused():
    with pytest.raises(BufferError):
        vuro.compress(memoryview(DATA)[::2])


def test_peer_and_fixture_files_decode(fixtures):
    text = (fixtures / "text64k").read_bytes()
    for name in ("text-crc32.xz", "text-crc64.xz", "text-sha256.xz", "text-nocheck.xz",
                 "text-fast.xz", "text-delta4.xz", "text-lzip6.lz", "text-lzip0.lz",
                 "text-go.lzma"):
        assert vuro.decompress((fixtures / name).read_bytes()) == text, name
    assert vuro.decompress((fixtures / "text-concat2.xz").read_bytes()) == text * 2
    x86 = (fixtures / "x86-64k").read_bytes()
    for name in ("x86-BCJ.xz", "x86-ARM64.xz", "x86-RISCV.xz", "x86-SPARC.xz"):
        assert vuro.decompress((fixtures / name).read_bytes()) == x86, name
    assert vuro.decompress((fixtures / "text1m-multiblock.xz").read_bytes(), threads=3) == \
        (fixtures / "text1m").read_bytes()


def test_peer_programs_decode_ours_and_we_decode_theirs(tmp_path):
    sevenzip = peer("7zz")
    src = tmp_path / "data"
    src.write_bytes(DATA)
    ours = tmp_path / "ours.xz"
    ours.write_bytes(vuro.compress(DATA, check=vuro.CHECK_SHA256))
    assert run([sevenzip, "e", "-so", str(ours)]) == DATA
    run([sevenzip, "a", "-txz", "-mx=3", str(tmp_path / "theirs.xz"), str(src)])
    assert vuro.decompress((tmp_path / "theirs.xz").read_bytes()) == DATA
    for tool in ("lzip.lzip", "plzip"):
        assert vuro.decompress(run([peer(tool), "-c", "-3"], DATA)) == DATA, tool
    # Two lzip members back to back, then trailing bytes that are no member.
    two = run([peer("lzip.lzip"), "-c", "-0"], DATA[:5000]) + \
        run([peer("lzip.lzip"), "-c", "-0"], DATA[5000:])
    assert vuro.decompress(two + b"garbage") == DATA


def test_output_matches_the_command(tmp_path, vuro_command):
    src = tmp_path / "data"
    src.write_bytes(DATA)
    # Same preset, the dictionary fitted to the file's size, the threaded encoder's layout.
    for args, kwargs in ((["-6"], {}), (["-1", "-C", "sha256"],
                                        {"preset": 1, "check": vuro.CHECK_SHA256})):
        assert run([vuro_command, "-c", "-T2"] + args + [str(src)]) == \
            vuro.compress(DATA, threads=5, **kwargs)
    assert run([vuro_command, "-c", "--format=lzma", str(src)]) == \
        vuro.compress(DATA, format=vuro.FORMAT_ALONE)


def test_output_is_identical_for_any_thread_count():
    data = os.urandom(1 << 16) * 4 + DATA * 3
    outputs = {vuro.compress(data, threads=t, block_size=200000) for t in (1, 2, 3, 8)}
    assert len(outputs) == 1
    packed = outputs.pop()
    # The incremental encoder, which cannot fit the dictionary to the data, agrees with itself.
    streamed = set()
    for t in (1, 4):
        c = vuro.Compressor(threads=t, block_size=200000)
        streamed.add(b"".join(c.compress(data[i:i + 100000]) for i in range(0, len(data), 100000))
                     + c.flush())
    assert len(streamed) == 1
    assert len(vuro.list(_as_file(packed)).blocks) > 4
    for t in (1, 2, 7):
        assert vuro.decompress(packed, threads=t) == data


def _as_file(data):
    import io
    return io.BytesIO(data)


@pytest.mark.parametrize("mutate, message", [
    (lambda p: p[:-7], "unexpected end of input or output buffer too small"),
    (lambda p: p[:len(p) // 2], "unexpected end of input or output buffer too small"),
    (lambda p: p[:300] + bytes([p[300] ^ 0x40]) + p[301:], "compressed data is corrupt"),
    (lambda p: b"not compressed at all, just text", "not in a supported format"),
])
def test_corrupt_and_truncated_input_raise_with_the_library_message(mutate, message):
    packed = vuro.compress(DATA)
    with pytest.raises(vuro.VuroError) as info:
        vuro.decompress(mutate(packed))
    assert str(info.value) == message


def test_library_messages_for_errors(fixtures):
    # A damaged check: the Block's data is fine, its CRC64 is not.
    packed = bytearray(vuro.compress(DATA))
    packed[-40] ^= 1
    with pytest.raises(vuro.VuroError, match="compressed data is corrupt"):
        vuro.decompress(bytes(packed))
    with pytest.raises(vuro.VuroError, match="memory usage limit reached"):
        vuro.decompress((fixtures / "text-crc32.xz").read_bytes(), memlimit=1 << 12)


def test_memory_limit_applies_to_every_container(fixtures):
    big_dict = vuro.compress(DATA, preset=9)
    for data in (big_dict, vuro.compress(DATA, format=vuro.FORMAT_ALONE, preset=9),
                 (fixtures / "text-lzip6.lz").read_bytes()):
        with pytest.raises(vuro.VuroError):
            vuro.decompress(data, memlimit=1 << 16)
    assert vuro.decompress(big_dict, memlimit=256 << 20) == DATA


def test_max_length_unused_data_and_needs_input():
    packed = vuro.compress(DATA)
    d = vuro.Decompressor()
    assert d.check == vuro.CHECK_UNKNOWN
    out = d.decompress(packed + b"tail", max_length=1000)
    assert out == DATA[:1000] and not d.needs_input and not d.eof
    assert d.check == vuro.CHECK_CRC64
    out += d.decompress(b"", max_length=0)
    assert len(out) == 1000
    while not d.eof:
        piece = d.decompress(b"", max_length=65536)
        assert len(piece) <= 65536
        out += piece
    assert out == DATA and d.unused_data == b"tail" and not d.needs_input
    with pytest.raises(EOFError):
        d.decompress(b"more")

    # Input given in small pieces: needs_input says when more is wanted.
    d = vuro.Decompressor(format=vuro.FORMAT_XZ)
    out = d.decompress(packed[:50])
    assert d.needs_input and not d.eof
    out += d.decompress(packed[50:])
    assert out == DATA and d.eof


@pytest.mark.parametrize("data, check", [
    (lambda: vuro.compress(b"x", check=vuro.CHECK_SHA256), vuro.CHECK_SHA256),
    (lambda: vuro.compress(b"x", check=vuro.CHECK_NONE), vuro.CHECK_NONE),
    (lambda: vuro.compress(b"x", format=vuro.FORMAT_ALONE), vuro.CHECK_NONE),
])
def test_check_is_reported(data, check):
    d = vuro.Decompressor()
    d.decompress(data())
    assert d.eof and d.check == check


def test_lzip_check_is_crc32(fixtures):
    d = vuro.Decompressor()
    d.decompress((fixtures / "text-lzip6.lz").read_bytes())
    assert d.check == vuro.CHECK_CRC32


def test_concatenated_streams_padding_and_trailing_garbage():
    one, two = vuro.compress(b"first "), vuro.compress(b"second", format=vuro.FORMAT_XZ)
    assert vuro.decompress(one + b"\0" * 8 + two) == b"first second"
    assert vuro.decompress(one + two + b"trailing garbage") == b"first second"
    d = vuro.Decompressor()
    assert d.decompress(one + two) == b"first " and d.unused_data == two


@pytest.mark.parametrize("call, error", [
    (lambda: vuro.compress(b"", preset=1, filters=RAW_LZMA2), ValueError),
    (lambda: vuro.compress(b"", format=vuro.FORMAT_RAW), ValueError),
    (lambda: vuro.compress(b"", format=vuro.FORMAT_ALONE, check=vuro.CHECK_CRC32), ValueError),
    (lambda: vuro.compress(b"", format=vuro.FORMAT_ALONE, filters=RAW_LZMA2), ValueError),
    (lambda: vuro.compress(b"", format=vuro.FORMAT_ALONE, threads=2), ValueError),
    (lambda: vuro.compress(b"", format=99), ValueError),
    (lambda: vuro.compress(b"", preset=10), vuro.VuroError),
    (lambda: vuro.compress(b"", filters=[{"id": vuro.FILTER_LZMA2, "bogus": 1}]), ValueError),
    (lambda: vuro.compress(b"", filters=[{"preset": 1}]), ValueError),
    (lambda: vuro.compress(b"", filters=[{"id": 0x77}]), ValueError),
    (lambda: vuro.compress(b"", filters="lzma2:dict=1KiB"), ValueError),
    (lambda: vuro.compress(b"", filters=[{"id": vuro.FILTER_X86}]), vuro.VuroError),
    (lambda: vuro.compress(b"", threads=0), ValueError),
    (lambda: vuro.Decompressor(format=vuro.FORMAT_RAW), ValueError),
    (lambda: vuro.Decompressor(format=vuro.FORMAT_RAW, filters=RAW_LZMA2, memlimit=1), ValueError),
    (lambda: vuro.Decompressor(format=vuro.FORMAT_XZ, filters=RAW_LZMA2), ValueError),
])
def test_invalid_arguments(call, error):
    with pytest.raises(error):
        call()


def test_compressor_flush_once():
    c = vuro.Compressor()
    c.compress(b"abc")
    c.flush()
    with pytest.raises(ValueError):
        c.flush()
    with pytest.raises(ValueError):
        c.compress(b"x")


def test_is_check_supported():
    for check in (vuro.CHECK_NONE, vuro.CHECK_CRC32, vuro.CHECK_CRC64, vuro.CHECK_SHA256):
        assert vuro.is_check_supported(check)
    assert not vuro.is_check_supported(2)
    assert not vuro.is_check_supported(vuro.CHECK_UNKNOWN)
