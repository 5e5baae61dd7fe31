"""VuroFile and open: modes, the file-object interface, seeking through the Index, and
listing."""
import io

import pytest

import vuro
from conftest import peer, run


@pytest.fixture(scope="module")
def data():
    return b"".join(b"record %06d %s\n" % (i, b"x" * (i % 37)) for i in range(30000))


@pytest.fixture(scope="module")
def multi_stream(data):
    """Two Streams of several Blocks each, with Stream Padding between them."""
    half = len(data) // 2
    first = vuro.compress(data[:half], preset=1, block_size=50000)
    second = vuro.compress(data[half:], preset=1, block_size=70000, check=vuro.CHECK_CRC32)
    return first + b"\0" * 12 + second


def test_write_modes_and_append(tmp_path, data):
    path = tmp_path / "f.xz"
    with vuro.open(path, "w") as f:
        assert f.write(data[:1000]) == 1000
        assert f.write(memoryview(data)[1000:5000]) == 4000
        assert f.tell() == 5000
    with pytest.raises(FileExistsError):
        vuro.open(path, "x")
    with vuro.open(path, "ab", preset=0) as f:
        f.write(data[5000:])
    assert vuro.decompress(path.read_bytes()) == data
    assert len(vuro.list(path).streams) == 2
    with vuro.open(tmp_path / "new.lzma", "xb", format=vuro.FORMAT_ALONE) as f:
        f.write(data)
    assert vuro.decompress((tmp_path / "new.lzma").read_bytes()) == data


def test_text_mode(tmp_path):
    text = "grüße\nzweite Zeile\r\nend"
    path = tmp_path / "t.xz"
    with vuro.open(path, "wt", encoding="utf-8", newline="") as f:
        f.write(text)
    with vuro.open(path, "rt", encoding="utf-8", newline="") as f:
        assert f.read() == text
    with vuro.open(path, "rt", encoding="utf-8") as f:
        assert f.readlines() == ["grüße\n", "zweite Zeile\n", "end"]
    with pytest.raises(ValueError):
        vuro.open(path, "rb", encoding="utf-8")
    with pytest.raises(ValueError):
        vuro.open(path, "rtb")


def test_file_object_interface(tmp_path, data):
    path = tmp_path / "f.xz"
    path.write_bytes(vuro.compress(data, block_size=100000))
    with open(path, "rb") as raw:
        with vuro.VuroFile(raw) as f:
            assert f.fileno() == raw.fileno() and f.name == str(path)
            assert f.readable() and not f.writable() and f.seekable()
            assert f.peek(10).startswith(data[:10])
            assert f.read(7) == data[:7]
            buf = bytearray(100)
            assert f.readinto(buf) == 100 and bytes(buf) == data[7:107]
            assert data[107:].startswith(f.read1(50))
        assert f.closed and not raw.closed  # a file object given is not closed
        with pytest.raises(ValueError):
            f.read()
    with vuro.open(path) as f:
        lines = list(f)
    assert lines == data.splitlines(keepends=True)
    with vuro.open(path) as f:
        assert f.readline() == lines[0] and f.readline(3) == lines[1][:3]
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
    with vuro.open(tmp_path / "w.xz", "w") as f:
        with pytest.raises(io.UnsupportedOperation):
            f.read()
        f.flush()
    with pytest.raises(ValueError):
        vuro.VuroFile(path, "r+")
    with pytest.raises(TypeError):
        vuro.VuroFile(42)


@pytest.mark.parametrize("threads", [1, 4])
def test_sequential_read_across_streams(multi_stream, data, threads):
    for chunk in (1000, 1 << 20):
        with vuro.VuroFile(io.BytesIO(multi_stream), threads=threads) as f:
            pieces = iter(lambda: f.read(chunk), b"")
            assert b"".join(pieces) == data
    # Trailing bytes that are no Stream end the data; a Stream cut short is an error.
    with vuro.VuroFile(io.BytesIO(multi_stream + b"junk"), threads=threads) as f:
        assert f.read() == data
    with vuro.VuroFile(io.BytesIO(multi_stream[:-30]), threads=threads) as f:
        with pytest.raises(EOFError):
            f.read()


@pytest.mark.parametrize("seeks", [
    [(10, 0), (500000, 0), (0, 0)],                      # forward, forward, back to the start
    [(400000, 0), (100, 0), (399999, 0)],                # backward across many Blocks
    [(-100, 2), (-1000, 1), (5, 1)],                     # from the end and from here
    [(10**9, 0), (3, 0)],                                # past the end, then back
    [(49999, 0), (50001, 0), (len(b"x") * 0, 0)],        # around a Block boundary
])
def test_seek_table(multi_stream, data, seeks):
    # Each seek is followed by a read that crosses Block and, in the middle, Stream boundaries.
    for source in (lambda: io.BytesIO(multi_stream), lambda: io.BytesIO(multi_stream[:])):
        with vuro.VuroFile(source()) as f:
            for offset, whence in seeks:
                base = {0: 0, 1: f.tell(), 2: len(data)}[whence]
                expected = min(max(base + offset, 0), len(data))
                assert f.seek(offset, whence) == expected
                assert f.tell() == expected
                assert f.read(120000) == data[expected:expected + 120000]
                assert f.tell() == min(expected + 120000, len(data))


def test_seek_across_the_stream_boundary(multi_stream, data):
    half = len(data) // 2
    with vuro.VuroFile(io.BytesIO(multi_stream)) as f:
        f.seek(half - 10)
        assert f.read(20) == data[half - 10:half + 10]
        assert f.read() == data[half + 10:]
        assert f.read() == b""


def test_seek_without_an_index(fixtures):
    # .lzma has no Index: seeking decodes from the start, and still lands right.
    text = (fixtures / "text64k").read_bytes()
    with vuro.open(fixtures / "text-go.lzma") as f:
        f.seek(40000)
        assert f.read(100) == text[40000:40100]
        f.seek(10)
        assert f.read(100) == text[10:110]
        assert f.seek(0, 2) == len(text)
        assert f.read() == b""


def test_seek_through_lzip_members(tmp_path, data):
    packed = run([peer("plzip"), "-c", "-1", "-B", "100KiB", "-n", "3"], data)
    (tmp_path / "m.lz").write_bytes(packed)
    members = vuro._open_index(io.BytesIO(packed), 0, None)
    assert members is not None and len(members.blocks) > 5
    with vuro.open(tmp_path / "m.lz") as f:
        for offset in (len(data) - 10, 150000, 99999, 0):
            f.seek(offset)
            assert f.read(250000) == data[offset:offset + 250000]
    damaged = bytearray(packed)
    damaged[members.blocks[2][2] + members.blocks[2][3] - 19] ^= 1  # the member's stored CRC32
    with vuro.VuroFile(io.BytesIO(bytes(damaged))) as f:
        f.seek(members.blocks[2][0])
        with pytest.raises(vuro.VuroError):
            f.read(10)


def test_random_access_verifies_whole_blocks(data):
    packed = vuro.compress(data, block_size=50000)
    listing = vuro.list(io.BytesIO(packed))
    block = listing.blocks[3]
    damaged = bytearray(packed)
    # The last byte of the Block's check: only decoding the Block to its end finds it.
    damaged[block.compressed_offset + block.unpadded_size - 1] ^= 1
    with vuro.VuroFile(io.BytesIO(bytes(damaged))) as f:
        with pytest.raises(vuro.VuroError, match="compressed data is corrupt"):
            f.seek(block.uncompressed_offset + 5)
            f.read(10)
    with vuro.VuroFile(io.BytesIO(bytes(damaged))) as f:
        start = listing.blocks[5].uncompressed_offset
        f.seek(start)
        assert f.read(100) == data[start:start + 100]  # other Blocks read fine


def test_listing(multi_stream, data, fixtures):
    listing = vuro.list(io.BytesIO(multi_stream))
    assert listing.file_size == len(multi_stream)
    assert listing.uncompressed_size == len(data)
    assert [s.check for s in listing.streams] == [vuro.CHECK_CRC64, vuro.CHECK_CRC32]
    assert listing.streams[0].padding == 12
    first, second = listing.streams
    assert second.compressed_offset == first.compressed_size + 12
    assert sum(b.uncompressed_size for b in first.blocks) == first.uncompressed_size
    assert [b.uncompressed_size for b in first.blocks[:-1]] == [50000] * (len(first.blocks) - 1)
    assert [b.number for b in listing.blocks] == list(range(1, len(listing.blocks) + 1))
    offsets = [b.uncompressed_offset for b in listing.blocks]
    assert offsets == sorted(offsets) and offsets[0] == 0
    seven = vuro.list(fixtures / "text1m-multiblock.xz")
    assert len(seven.blocks) == 2 and seven.uncompressed_size == 1 << 20
    with pytest.raises(vuro.VuroError):
        vuro.list(fixtures / "text-go.lzma")
    with pytest.raises(vuro.VuroError):
        vuro.list(io.BytesIO(multi_stream[:-3]))


def test_listing_matches_the_command(tmp_path, multi_stream, vuro_command):
    path = tmp_path / "m.xz"
    path.write_bytes(multi_stream)
    text = run([vuro_command, "--list", "-vv", str(path)]).decode()
    table = text[text.index("  Blocks:\n    Stream"):].splitlines()[2:]
    # Stream, Block, CompOffset, UncompOffset, TotalSize, UncompSize
    rows = [[int(x) for x in line.split()[:6]] for line in table if line.strip()]
    listing = vuro.list(path)
    assert rows == [[b.stream, b.number, b.compressed_offset, b.uncompressed_offset,
                     b.compressed_size, b.uncompressed_size] for b in listing.blocks]


def test_peer_file_opened_and_seeked(tmp_path, data):
    sevenzip = peer("7zz")
    (tmp_path / "d").write_bytes(data)
    run([sevenzip, "a", "-txz", "-mx=1", "-mmt=4", str(tmp_path / "d.xz"), str(tmp_path / "d")])
    with vuro.open(tmp_path / "d.xz") as f:
        f.seek(len(data) - 5000)
        assert f.read() == data[-5000:]
