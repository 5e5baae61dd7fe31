"""Preloaded into Dask's worker processes by the tests: makes Python's own module for this
format family unimportable there too, before anything (fsspec) would load it."""
import sys

sys.modules["lzma"] = None
