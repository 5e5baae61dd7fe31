"""fsspec's compression registry and Dask's read_text by Blocks, on a cluster of two worker
processes."""
import sys
from pathlib import Path

import fsspec
import pytest

import vuro
import vuro.dask
import vuro.fsspec


def test_fsspec_writes_and_reads_through_vuro():
    data = b"fsspec line\n" * 5000
    with fsspec.open("memory://a/file.bin", "wb", compression="vuro") as f:
        f.write(data)
    raw = fsspec.open("memory://a/file.bin", "rb").open().read()
    assert raw.startswith(b"\xfd7zXZ\0") and vuro.decompress(raw) == data
    with fsspec.open("memory://a/file.bin", "rb", compression="vuro") as f:
        f.seek(len(data) - 12)
        assert f.read() == b"fsspec line\n"
    with fsspec.open("memory://a/file.bin", "rt", compression="vuro") as f:
        assert f.readline() == "fsspec line\n"


def test_fsspec_xz_on_request():
    data = b"inferred\n" * 100
    with fsspec.open("memory://b/file.xz", "wb") as f:
        f.write(vuro.compress(data))
    vuro.fsspec.register(xz=True)
    try:
        with fsspec.open("memory://b/file.xz", "rb", compression="infer") as f:
            assert isinstance(f, vuro.VuroFile) and f.read() == data
        with fsspec.open("memory://b/file.xz", "rb", compression="xz") as f:
            assert f.read() == data
    finally:
        fsspec.compression.compr.pop("xz", None)


def _write_blocks(path, data, block_size):
    path.write_bytes(vuro.compress(data, preset=0, block_size=block_size))
    return len(vuro.list(path).blocks)


@pytest.mark.parametrize("blocksize, block_size", [
    (None, 16384),        # every Block its own partition; lines cross many Block ends
    ("100kB", 16384),     # groups of Blocks
    (None, 1 << 22),      # a single Block
])
def test_read_text_lines_exactly_once(tmp_path, text_lines, blocksize, block_size):
    path = tmp_path / "lines.xz"
    blocks = _write_blocks(path, text_lines, block_size)
    bag = vuro.dask.read_text(str(path), blocksize=blocksize)
    if blocksize is None:
        assert bag.npartitions == blocks
    else:
        assert 1 < bag.npartitions < blocks
    lines = bag.compute(scheduler="sync")
    assert lines == text_lines.decode().splitlines(keepends=True)


def test_read_text_several_files_and_a_glob(tmp_path):
    (tmp_path / "a.xz").write_bytes(vuro.compress(b"a1\na2"))
    (tmp_path / "b.xz").write_bytes(vuro.compress("b1\nnaïve\n".encode("latin-1")))
    bag = vuro.dask.read_text(str(tmp_path / "*.xz"), encoding="latin-1")
    assert bag.compute(scheduler="sync") == ["a1\n", "a2", "b1\n", "naïve\n"]


def test_read_text_lzip_members_and_other_formats(tmp_path, text_lines):
    from conftest import peer, run

    path = tmp_path / "lines.lz"
    path.write_bytes(run([peer("plzip"), "-c", "-0", "-B", "64KiB", "-n", "2"], text_lines))
    expected = text_lines.decode().splitlines(keepends=True)
    bag = vuro.dask.read_text(str(path))
    assert bag.npartitions > 10 and bag.compute(scheduler="sync") == expected
    alone = tmp_path / "lines.lzma"
    alone.write_bytes(vuro.compress(text_lines, format=vuro.FORMAT_ALONE, preset=0))
    bag = vuro.dask.read_text(str(alone))
    assert bag.npartitions == 1 and bag.compute(scheduler="sync") == expected


def test_read_text_on_a_cluster_of_worker_processes(tmp_path, text_lines):
    distributed = pytest.importorskip("distributed")
    path = tmp_path / "eighty.xz"
    blocks = _write_blocks(path, text_lines, len(text_lines) // 80 + 1)
    assert blocks == 80
    guard = str(Path(__file__).with_name("worker_guard.py"))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, preload=[guard],
                                  silence_logs=40) as cluster, \
            distributed.Client(cluster, timeout="60s") as client:
        bag = vuro.dask.read_text(str(path), blocksize=len(text_lines) // 8)
        assert bag.npartitions > 1
        lines = client.compute(bag).result(timeout=120)
        assert lines == text_lines.decode().splitlines(keepends=True)
        # Neither worker process loaded the other implementation.
        workers = client.run(lambda: sys.modules.get("lzma") is None)
        assert len(workers) == 2 and all(workers.values())
