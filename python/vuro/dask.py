"""Reading large .xz (and lzip) text files on a Dask cluster.

read_text cuts each file along its Blocks (or an lzip file's members), which are read by random
access, so that the partitions of one file are decoded in parallel. A partition owns the lines that start in its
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
    """(start, end) of the groups of Blocks (.xz) or members (lzip) of one file: whole ones
    adding up to at least blocksize bytes, each its own group when blocksize is None. Other
    files are one partition."""
    with _open_binary(path, storage_options) as raw:
        units = vuro._open_index(raw, 0, None)
    if units is None:
        return [(0, float("inf"))]
    ranges = []
    start = 0
    for uoff, usize, _coff, _csize in units.blocks:
        end = uoff + usize
        if blocksize is None or end - start >= blocksize:
            ranges.append((start, end))
            start = end
    if start < units.size:
        ranges.append((start, units.size))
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
    by random access, every Block decoded whole and verified. Multi-member lzip files are cut
    along their members the same way; files in other formats are one partition each. Lines
    keep their line ends.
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
