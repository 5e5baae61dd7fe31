"""Compression with the vuro library: .xz, .lzma and lzip, raw filter chains, threads and
random access.

The interface follows the one Python users know for this family of formats: compress,
decompress and open, the classes Compressor, Decompressor and VuroFile, VuroError, and the
FORMAT_*, CHECK_*, PRESET_*, FILTER_*, MF_* and MODE_* constants. Beyond that: threads= and
block_size=, seeking through the .xz Index, list() for a file's Streams and Blocks, and
filter chains in the library's text syntax ("x86 lzma2:preset=9e").
"""
import builtins
import bisect
import io
import os
import threading
from dataclasses import dataclass, field
from typing import List

from . import _vuro
from ._vuro import (
    CHECK_CRC32, CHECK_CRC64, CHECK_ID_MAX, CHECK_NONE, CHECK_SHA256, CHECK_UNKNOWN,
    FILTER_ARM, FILTER_ARM64, FILTER_ARMTHUMB, FILTER_DELTA, FILTER_IA64, FILTER_LZMA1,
    FILTER_LZMA2, FILTER_POWERPC, FILTER_RISCV, FILTER_SPARC, FILTER_X86, FORMAT_ALONE,
    FORMAT_AUTO, FORMAT_LZIP, FORMAT_RAW, FORMAT_XZ, MF_BT2, MF_BT3, MF_BT4, MF_HC3, MF_HC4,
    MODE_FAST, MODE_NORMAL, PRESET_DEFAULT, PRESET_EXTREME, Compressor, Decompressor, VuroError,
    is_check_supported,
)

__version__ = _vuro.version()

__all__ = [
    "CHECK_CRC32", "CHECK_CRC64", "CHECK_ID_MAX", "CHECK_NONE", "CHECK_SHA256", "CHECK_UNKNOWN",
    "FILTER_ARM", "FILTER_ARM64", "FILTER_ARMTHUMB", "FILTER_DELTA", "FILTER_IA64",
    "FILTER_LZMA1", "FILTER_LZMA2", "FILTER_POWERPC", "FILTER_RISCV", "FILTER_SPARC",
    "FILTER_X86", "FORMAT_ALONE", "FORMAT_AUTO", "FORMAT_LZIP", "FORMAT_RAW", "FORMAT_XZ",
    "MF_BT2", "MF_BT3", "MF_BT4", "MF_HC3", "MF_HC4", "MODE_FAST", "MODE_NORMAL",
    "PRESET_DEFAULT", "PRESET_EXTREME", "Compressor", "Decompressor", "VuroError", "VuroFile",
    "compress", "decompress", "is_check_supported", "list", "open",
]

# Compressed bytes read from the underlying file at a time.
_READ_SIZE = 1 << 20
_LZIP_MAGIC = b"LZIP"
# A header of 6 bytes, at least one byte of LZMA data and the 20-byte trailer of version 1.
_LZIP_MEMBER_MIN = 26

_MODE_CLOSED, _MODE_READ, _MODE_WRITE = 0, 1, 2


def compress(data, format=FORMAT_XZ, check=-1, preset=None, filters=None, *, threads=None,
             block_size=None):
    """Compresses data (any buffer) in one call and returns the compressed bytes.

    A preset's dictionary is fitted to the size of the data. .xz output is the same for every
    thread count.
    """
    return _vuro.compress(data, format, check, preset, filters, threads, block_size)


def decompress(data, format=FORMAT_AUTO, memlimit=None, filters=None, *, threads=None):
    """Decompresses data in one call: every Stream (.xz) or member (lzip) in turn, ignoring
    anything after the last one that is not compressed data."""
    results = []
    view = memoryview(data).cast("B")
    while True:
        d = Decompressor(format, memlimit, filters, threads=threads)
        try:
            res = d.decompress(view)
        except VuroError:
            if results:
                break  # leftover data is not a valid stream; ignore it
            raise
        results.append(res)
        if not d.eof:
            raise VuroError(_vuro.TRUNCATED_MESSAGE)
        view = _skip_stream_padding(d.unused_data)
        if not view:
            break
    return b"".join(results)


def _skip_stream_padding(rest):
    """Rest after an .xz Stream without its Stream Padding (null bytes in groups of four)."""
    n = len(rest) - len(rest.lstrip(b"\0"))
    return rest[n - n % 4:]


class _IndexedFile:
    """The Index of a seekable .xz file and the Blocks it holds data in."""

    def __init__(self, fp, size, memlimit):
        self._fp = fp
        self.index = _vuro.FileIndex(self._read_at, size, _memlimit(memlimit))
        blocks = [b for b in self.index.blocks() if b[7] > 0]
        # Each entry: (uncompressed_offset, uncompressed_size, compressed_offset, total_size)
        self.blocks = [(b[6], b[7], b[3], b[4]) for b in blocks]
        self.starts = [b[0] for b in self.blocks]
        self.size = self.index.uncompressed_size

    def _read_at(self, offset, n):
        self._fp.seek(offset)
        return self._fp.read(n)

    def block_at(self, offset):
        """Number of the Block that holds the uncompressed offset (which is below the size)."""
        return bisect.bisect_right(self.starts, offset) - 1

    def decode(self, numbers, threads):
        """The data of the Blocks with these numbers, decoded on up to threads threads."""
        jobs = []
        for number in numbers:
            uoff, usize, coff, total = self.blocks[number]
            self._fp.seek(coff)
            jobs.append((uoff, usize, coff, self._fp.read(total)))
        if len(jobs) == 1:
            return [self.index.decode_block(*jobs[0])]
        return self.index.decode_blocks(jobs, threads)


class _LzipMembers:
    """The members of a seekable lzip file, found from their trailers (each gives its member's
    size) walking back from the end; each member decodes on its own and is verified by its
    trailer. Raises VuroError for files whose members cannot be found that way (version 0
    members, trailing data)."""

    def __init__(self, fp, size):
        self._fp = fp
        members = []
        end = size
        while end > 0:
            if end < _LZIP_MEMBER_MIN:
                raise VuroError("lzip members cannot be found from the end of the file")
            fp.seek(end - 20)
            trailer = fp.read(20)
            data_size = int.from_bytes(trailer[4:12], "little")
            member_size = int.from_bytes(trailer[12:20], "little")
            if not _LZIP_MEMBER_MIN <= member_size <= end:
                raise VuroError("lzip members cannot be found from the end of the file")
            fp.seek(end - member_size)
            if fp.read(4) != _LZIP_MAGIC:
                raise VuroError("lzip members cannot be found from the end of the file")
            members.append((end - member_size, member_size, data_size))
            end -= member_size
        self.blocks = []
        uoff = 0
        for coff, csize, usize in reversed(members):
            if usize:
                self.blocks.append((uoff, usize, coff, csize))
            uoff += usize
        self.starts = [b[0] for b in self.blocks]
        self.size = uoff

    def block_at(self, offset):
        return bisect.bisect_right(self.starts, offset) - 1

    def decode(self, numbers, threads):
        members = []
        for number in numbers:
            _, usize, coff, csize = self.blocks[number]
            self._fp.seek(coff)
            members.append(self._fp.read(csize))

        def one(member):
            d = Decompressor(FORMAT_LZIP)
            out = d.decompress(member)
            if not d.eof:
                raise VuroError(_vuro.TRUNCATED_MESSAGE)
            return out

        if len(members) == 1 or threads <= 1:
            return [one(m) for m in members]
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(min(threads, len(members))) as pool:
            return builtins.list(pool.map(one, members))


def _open_index(fp, start, memlimit):
    """The Blocks (.xz) or members (lzip) of a seekable file whose compressed data starts at
    start, for random access; None for other data."""
    here = fp.tell()
    fp.seek(start)
    container = _vuro.container_probe(fp.read(_vuro.CONTAINER_PROBE_BYTES))
    end = fp.seek(0, io.SEEK_END)
    view = _Window(fp, start, end - start)
    try:
        if container == _vuro.CONTAINER_XZ:
            return _IndexedFile(view, end - start, memlimit)
        if container == _vuro.CONTAINER_LZIP:
            return _LzipMembers(view, end - start)
    except VuroError:
        pass
    finally:
        fp.seek(here)
    return None


def _cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _memlimit(memlimit):
    return 2**64 - 1 if memlimit is None else memlimit


class _DecompressReader(io.RawIOBase):
    """Decompressed data of a file object, read in sequence or, for a seekable .xz file, by
    seeking through its Index: a seek then costs one Block, and every Block read is decoded
    whole, so that its check is verified."""

    def __init__(self, fp, format, memlimit, filters, threads):
        self._fp = fp
        self._args = (format, memlimit, filters)
        self._threads = threads
        self._memlimit = memlimit
        self._eof = False
        self._pos = 0
        self._size = -1
        self._decompressor = self._new_decompressor()
        self._start = fp.tell() if fp.seekable() else 0
        self._indexed = None  # _IndexedFile once a seek found the file to be .xz
        self._index_tried = False
        self._block = None  # (number, data) of the Block being read in indexed mode
        self._ahead = {}  # Blocks decoded along with an earlier one, by number

    def _new_decompressor(self):
        return Decompressor(*self._args, threads=self._threads)

    def readable(self):
        return True

    def seekable(self):
        return self._fp.seekable()

    def close(self):
        self._decompressor = None
        self._block = None
        return super().close()

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            if not len(byte_view) or self._eof:
                return 0
            if self._indexed is not None:
                data = self._read_indexed(len(byte_view))
                byte_view[:len(data)] = data
                return len(data)
            # Decoded straight into the caller's buffer.
            return self._read_sequential(byte_view)

    def readall(self):
        chunks = []
        while True:
            data = self.read(1 << 22)
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if not size or self._eof:
            return b""
        if self._indexed is not None:
            return self._read_indexed(size)
        return self._read_sequential(size)

    @staticmethod
    def _decode(d, rawblock, target, wait):
        """Output for rawblock: bytes up to target bytes, or the count written into the buffer
        target."""
        if isinstance(target, int):
            return d.decompress(rawblock, target, wait=wait)
        return d._decompress_into(rawblock, target, wait=wait)

    def _read_sequential(self, target):
        data = None
        while True:
            if self._decompressor.eof:
                rawblock = self._decompressor.unused_data or self._fp.read(_READ_SIZE)
                if self._args[0] in (FORMAT_AUTO, FORMAT_XZ):
                    rawblock = _skip_stream_padding(rawblock)
                if not rawblock:
                    break
                # Another Stream or member follows; what is not one ends the data.
                self._decompressor = self._new_decompressor()
                try:
                    data = self._decode(self._decompressor, rawblock, target, False)
                except VuroError:
                    break
            else:
                # Input goes to the decoder as soon as it has used up what it had, even while
                # output is still to be taken, so that threaded decoding has the next Blocks to
                # work on; only at the end of the file is what the workers hold waited for.
                d = self._decompressor
                rawblock = b""
                if d.needs_input or d._input_pending == 0:
                    rawblock = self._fp.read(_READ_SIZE)
                if rawblock:
                    data = self._decode(d, rawblock, target, False)
                else:
                    before = d._input_pending
                    data = self._decode(d, b"", target, True)
                    if not data and not d.eof and (d.needs_input or d._input_pending == before):
                        raise EOFError("Compressed file ended before the "
                                       "end-of-stream marker was reached")
            if data:
                break
        if not data:
            self._eof = True
            self._size = self._pos
            return data if data is not None else (b"" if isinstance(target, int) else 0)
        self._pos += data if isinstance(data, int) else len(data)
        return data

    def _read_indexed(self, size):
        indexed = self._indexed
        if self._pos >= indexed.size:
            self._eof = True
            return b""
        if self._block is None or not self._in_block(self._pos):
            self._load_blocks(indexed.block_at(self._pos),
                              indexed.block_at(min(self._pos + size, indexed.size) - 1))
        number, data = self._block
        start = self._pos - indexed.blocks[number][0]
        piece = data[start:start + size]
        self._pos += len(piece)
        return piece

    def _in_block(self, offset):
        uoff, usize = self._indexed.blocks[self._block[0]][:2]
        return uoff <= offset < uoff + usize

    def _load_blocks(self, first, last):
        """Makes Block first the current one; a read that reaches up to Block last has those in
        between decoded at the same time, in parallel."""
        self._block = None
        threads = self._threads or _cpu_count()
        wanted = [n for n in range(first, min(last, first + threads - 1) + 1)
                  if n not in self._ahead]
        ahead = {n: self._ahead[n] for n in range(first, last + 1) if n in self._ahead}
        if wanted:
            ahead.update(zip(wanted, self._indexed.decode(wanted, threads)))
        self._block = (first, ahead.pop(first))
        self._ahead = ahead

    def _index(self):
        """The Index of a seekable .xz file, or the members of a seekable lzip file."""
        if not self._index_tried:
            self._index_tried = True
            if self._fp.seekable() and self._args[0] in (FORMAT_AUTO, FORMAT_XZ, FORMAT_LZIP):
                self._indexed = _open_index(self._fp, self._start, self._memlimit)
        return self._indexed

    def _rewind(self):
        self._fp.seek(self._start)
        self._eof = False
        self._pos = 0
        self._decompressor = self._new_decompressor()

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset = self._pos + offset
        elif whence == io.SEEK_END:
            indexed = self._index()
            if indexed is not None:
                self._size = indexed.size
            if self._size < 0:
                while self.read(io.DEFAULT_BUFFER_SIZE):
                    pass
            offset = self._size + offset
        else:
            raise ValueError("Invalid value for whence: {}".format(whence))
        if offset < 0:
            offset = 0

        indexed = self._index()
        if indexed is not None:
            self._seek_indexed(indexed, offset)
            return self._pos

        # Without an Index: forward by reading, backward by starting again.
        if offset < self._pos:
            self._rewind()
        else:
            offset -= self._pos
        while offset > 0:
            data = self.read(min(io.DEFAULT_BUFFER_SIZE, offset))
            if not data:
                break
            offset -= len(data)
        return self._pos

    def _seek_indexed(self, indexed, offset):
        # The Block is decoded by the next read, which knows how much is wanted.
        self._size = indexed.size
        self._pos = min(offset, indexed.size)
        self._eof = self._pos >= indexed.size

    def tell(self):
        return self._pos


class _Window:
    """A file object seen from an offset on, for files that hold compressed data after other
    data; only what the Index reader and Block reader use."""

    def __init__(self, fp, start, size):
        self._fp, self._start, self._size = fp, start, size

    def seek(self, offset, whence=io.SEEK_SET):
        return self._fp.seek(self._start + offset) - self._start

    def read(self, n):
        return self._fp.read(n)


class VuroFile(io.BufferedIOBase):
    """A file object giving access to compressed data (.xz, .lzma, lzip, raw), in the manner of
    the binary file objects Python's compression modules return.

    filename is a path (str, bytes or os.PathLike) or a file object to read from or write to.
    mode is "r", "w", "x" or "a" ("rb", "wb", "xb", "ab"). Reading: format (FORMAT_AUTO by
    default), memlimit, filters (FORMAT_RAW) and threads. Writing: format, check, preset,
    filters, threads and block_size. A seekable .xz file opened for reading seeks through its
    Index.
    """

    def __init__(self, filename=None, mode="r", *, format=None, check=-1, preset=None,
                 filters=None, memlimit=None, threads=None, block_size=None):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        self._lock = threading.RLock()

        if mode in ("r", "rb"):
            if check != -1:
                raise ValueError("Cannot specify an integrity check when opening a file for reading")
            if preset is not None:
                raise ValueError("Cannot specify a preset compression level when opening a file "
                                 "for reading")
            if block_size is not None:
                raise ValueError("block_size applies to writing only")
            if format is None:
                format = FORMAT_AUTO
            mode_code = _MODE_READ
        elif mode in ("w", "wb", "a", "ab", "x", "xb"):
            if format is None:
                format = FORMAT_XZ
            if memlimit is not None:
                raise ValueError("Cannot specify a memory limit when opening a file for writing")
            mode_code = _MODE_WRITE
            self._compressor = Compressor(format=format, check=check, preset=preset,
                                          filters=filters, threads=threads,
                                          block_size=block_size)
            self._pos = 0
        else:
            raise ValueError("Invalid mode: {!r}".format(mode))

        if isinstance(filename, (str, bytes, os.PathLike)):
            if "b" not in mode:
                mode += "b"
            self._fp = builtins.open(filename, mode)
            self._closefp = True
            self._mode = mode_code
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
            self._mode = mode_code
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")

        if self._mode == _MODE_READ:
            raw = _DecompressReader(self._fp, format, memlimit, filters, threads)
            self._buffer = io.BufferedReader(raw)

    def close(self):
        with self._lock:
            if self.closed:
                return
            try:
                if self._mode == _MODE_READ:
                    self._buffer.close()
                    self._buffer = None
                elif self._mode == _MODE_WRITE:
                    self._fp.write(self._compressor.flush())
                    self._compressor = None
            finally:
                try:
                    if self._closefp:
                        self._fp.close()
                finally:
                    self._fp = None
                    self._closefp = False
                    self._mode = _MODE_CLOSED

    @property
    def closed(self):
        return self._mode == _MODE_CLOSED

    @property
    def name(self):
        self._check_not_closed()
        return self._fp.name

    @property
    def mode(self):
        return "wb" if self._mode == _MODE_WRITE else "rb"

    def fileno(self):
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    def readable(self):
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self):
        if not self.readable():
            raise io.UnsupportedOperation("File not open for reading")

    def _check_can_write(self):
        if not self.writable():
            raise io.UnsupportedOperation("File not open for writing")

    def peek(self, size=-1):
        with self._lock:
            self._check_can_read()
            return self._buffer.peek(size)

    def read(self, size=-1):
        with self._lock:
            self._check_can_read()
            return self._buffer.read(size)

    def read1(self, size=-1):
        with self._lock:
            self._check_can_read()
            if size < 0:
                size = io.DEFAULT_BUFFER_SIZE
            return self._buffer.read1(size)

    def readinto(self, b):
        with self._lock:
            self._check_can_read()
            return self._buffer.readinto(b)

    def readline(self, size=-1):
        with self._lock:
            self._check_can_read()
            return self._buffer.readline(size)

    def __iter__(self):
        self._check_can_read()
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def write(self, data):
        with self._lock:
            self._check_can_write()
            if isinstance(data, (bytes, bytearray)):
                length = len(data)
            else:
                data = memoryview(data)
                length = data.nbytes
            compressed = self._compressor.compress(data)
            self._fp.write(compressed)
            self._pos += length
            return length

    def flush(self):
        with self._lock:
            self._check_not_closed()
            if self._mode == _MODE_WRITE and hasattr(self._fp, "flush"):
                self._fp.flush()

    def seek(self, offset, whence=io.SEEK_SET):
        with self._lock:
            if not self.seekable():
                raise io.UnsupportedOperation("The underlying file object does not support "
                                              "seeking")
            return self._buffer.seek(offset, whence)

    def tell(self):
        with self._lock:
            self._check_not_closed()
            if self._mode == _MODE_READ:
                return self._buffer.tell()
            return self._pos


def open(filename, mode="rb", *, format=None, check=-1, preset=None, filters=None,
         encoding=None, errors=None, newline=None, memlimit=None, threads=None,
         block_size=None):
    """Opens a compressed file in binary or text mode ("rt", "wt", "xt", "at"), returning a
    VuroFile or, in text mode, an io.TextIOWrapper around one."""
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")

    binary_mode = mode.replace("t", "")
    binary_file = VuroFile(filename, binary_mode, format=format, check=check, preset=preset,
                           filters=filters, memlimit=memlimit, threads=threads,
                           block_size=block_size)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary_file, encoding, errors, newline)
    return binary_file


@dataclass
class BlockInfo:
    """One Block of an .xz file: offsets from the start of the file, sizes in bytes."""
    number: int
    stream: int
    number_in_stream: int
    compressed_offset: int
    compressed_size: int
    unpadded_size: int
    uncompressed_offset: int
    uncompressed_size: int
    check: int


@dataclass
class StreamInfo:
    """One Stream of an .xz file with its Blocks."""
    number: int
    compressed_offset: int
    compressed_size: int
    uncompressed_offset: int
    uncompressed_size: int
    padding: int
    check: int
    blocks: List[BlockInfo] = field(default_factory=list)


@dataclass
class Listing:
    """What vuro.list tells about an .xz file."""
    file_size: int
    uncompressed_size: int
    streams: List[StreamInfo]

    @property
    def blocks(self):
        return [b for s in self.streams for b in s.blocks]

    @property
    def checks(self):
        return sorted({s.check for s in self.streams})

    @property
    def ratio(self):
        return self.file_size / self.uncompressed_size if self.uncompressed_size else 0.0


def list(path, *, memlimit=None):
    """The Streams and Blocks of an .xz file (a path or a seekable binary file object), read
    from its Index without decoding any Block."""
    if isinstance(path, (str, bytes, os.PathLike)):
        with builtins.open(path, "rb") as fp:
            return list(fp, memlimit=memlimit)
    fp = path
    start = fp.tell()
    size = fp.seek(0, io.SEEK_END) - start
    indexed = _IndexedFile(_Window(fp, start, size), size, memlimit)
    streams = []
    for s in indexed.index.streams():
        number, coff, csize, uoff, usize, padding, _count, check = s
        streams.append(StreamInfo(number, coff, csize, uoff, usize, padding, check))
    for b in indexed.index.blocks():
        streams[b[1] - 1].blocks.append(BlockInfo(*b))
    return Listing(size, indexed.size, streams)
