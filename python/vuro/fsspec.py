"""vuro as a compression of fsspec: after `import vuro.fsspec`, fsspec.open(url,
compression="vuro") reads and writes .xz (and reads .lzma and lzip) through vuro, and so do the
libraries built on fsspec. register(xz=True) makes vuro the handler of compression="xz" and of
files inferred from the .xz extension as well.
"""
import fsspec.compression
import fsspec.utils

import vuro


def _open(infile, mode="rb", **kwargs):
    return vuro.VuroFile(infile, mode=mode, **kwargs)


def register(xz=False):
    """Registers vuro under the name "vuro"; with xz=True also as the handler of "xz", for
    compression="xz" and for names ending in .xz."""
    fsspec.compression.register_compression("vuro", _open, [], force=True)
    if xz:
        fsspec.compression.register_compression("xz", _open, "xz", force=True)


register()
