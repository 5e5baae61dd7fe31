"""Builds the vuro extension against the library of the same checkout.

The library is configured and built with its own CMake project (the static archive target
vuro_static, whose internal symbols are local), and the extension links that archive, so the
installed module needs no shared vuro library.
"""
import os
import re
import shutil
import subprocess
import sys

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VURO_SOURCE_DIR", os.path.dirname(HERE))


def library_version():
    """The release version the library's CMake project states."""
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        found = re.search(r"project\(vuro VERSION ([0-9.]+)", f.read())
    return found.group(1)


class BuildWithLibrary(build_ext):
    """Builds the library's static archive first, then the extension that links it."""

    def run(self):
        build = os.path.join(os.path.abspath(self.build_temp), "vuro-library")
        os.makedirs(build, exist_ok=True)
        configure = [
            "cmake", "-S", SOURCE, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVURO_BUILD_TESTS=OFF", "-DVURO_BUILD_CLI=OFF",
        ]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("VURO_BUILD_JOBS", str(min(8, os.cpu_count() or 2)))
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build, "--target", "vuro_static", "-j", jobs])
        for ext in self.extensions:
            ext.extra_objects = [os.path.join(build, "libvuro.a")]
            ext.include_dirs.append(os.path.join(SOURCE, "include"))
        super().run()


SOURCES = ["module.cpp", "buffers.cpp", "filters.cpp", "coders.cpp", "files.cpp", "listing.cpp"]

setup(
    name="vuro",
    version=library_version(),
    description="The vuro compression library for Python: .xz, .lzma and lzip with threads, "
    "random access, fsspec and Dask",
    packages=["vuro"],
    python_requires=">=3.9",
    ext_modules=[
        Pybind11Extension(
            "vuro._vuro",
            [os.path.join("src", s) for s in SOURCES],
            cxx_std=20,
            extra_compile_args=["-Wall", "-Wextra"],
            # The library stays private to the module: its symbols are not exported again.
            extra_link_args=["-pthread", "-Wl,--exclude-libs,ALL"],
        )
    ],
    cmdclass={"build_ext": BuildWithLibrary},
    zip_safe=False,
)
