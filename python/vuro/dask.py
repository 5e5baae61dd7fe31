"""Reading large .xz text files on a Dask cluster.

read_text cuts each file along its Blocks, which are read by random access, so that the
partitions of one file are decoded in parallel. A partition owns the lines that start in its
part of the uncompressed data, as dask.bag.read_text does for plain text: each line appears
exactly once, also where it crosses a Block boundary.
"""
import io

import dask.bag
from dask.base import tokenize

import vuro


def _open_binary(path, storage_options):
    if "://" in path:
        import fsspec

        return fsspec.open(path, "rb", **(storage_options or {})).open()
    return open(path, "rb")


def _read_lines(path, start, end, encoding, errors, storage_options):
    """The lines that start in (start, end] of the uncompressed data, the first partition's
    from 0 on, decoded to str; the last one runs past end to its line's end."""
    lines = []
    with _open_binary(path, storage_options) as raw, vuro.VuroFile(raw, threads=1) as f:
        f.seek(start)
        pos = start
        if start > 0:
            # The line that runs into this part belongs to the partition before.
            pos += len(f.readline())
        while pos <= end:
            line = f.readline()
            if not line:
                break
            pos += len(line)
            lines.append(line.decode(encoding, errors))
    return lines


def _partitions(path, blocksize, storage_options):
    """(start, end) of the groups of Blocks of one file: whole Blocks adding up to at least
    blocksize bytes, each Block its own group when blocksize is None."""
    with _open_binary(path, storage_options) as raw:
        blocks = [b for b in vuro.list(raw).blocks if b.uncompressed_size > 0]
    ranges = []
    start = 0
    for b in blocks:
        end = b.uncompressed_offset + b.uncompressed_size
        if blocksize is None or end - start >= blocksize:
            ranges.append((start, end))
            start = end
    if blocks and start < blocks[-1].uncompressed_offset + blocks[-1].uncompressed_size:
        ranges.append((start, blocks[-1].uncompressed_offset + blocks[-1].uncompressed_size))
    return ranges


def _parse_size(blocksize):
    if blocksize is None or isinstance(blocksize, int):
        return blocksize
    from dask.utils import parse_bytes

    return parse_bytes(blocksize)


def read_text(paths, encoding="utf-8", errors="strict", blocksize=None, storage_options=None):
    """A Dask bag of the lines of one or more .xz files (a path, a list of paths or a glob).

    Each partition is a group of consecutive Blocks of at least blocksize uncompressed bytes (a
    number or a string such as "64MiB"), or a single Block when blocksize is None; it is read
    by random access, every Block decoded whole and verified. Lines keep their line ends.
    """
    if isinstance(paths, str):
        if any(c in paths for c in "*?["):
            import fsspec

            fs, _, found = fsspec.get_fs_token_paths(paths, storage_options=storage_options)
            protocol = fs.protocol if isinstance(fs.protocol, str) else fs.protocol[0]
            paths = sorted(found if protocol == "file" else
                           ["%s://%s" % (protocol, p) for p in found])
        else:
            paths = [paths]
    size = _parse_size(blocksize)
    name = "vuro-read-text-" + tokenize(paths, encoding, errors, size)
    graph = {}
    for path in paths:
        for start, end in _partitions(path, size, storage_options):
            graph[(name, len(graph))] = (_read_lines, path, start, end, encoding, errors,
                                         storage_options)
    if not graph:
        graph[(name, 0)] = (list, ())
    return dask.bag.Bag(graph, name, len(graph))
