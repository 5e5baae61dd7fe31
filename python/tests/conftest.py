"""Shared fixtures: the sample files of the repository, the vuro command and the peer programs.

Python's own module for this format family wraps another implementation of it; vuro is
compared only with the peers run as programs. Some libraries (fsspec) load that module when it
is present, so it is made unimportable here, in this process and in Dask's worker processes.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.modules["lzma"] = None

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
FIXTURES = REPO / "tests" / "fixtures"


def _vuro_command():
    env = os.environ.get("VURO_COMMAND")
    if env:
        return env
    for build in ("release", "sanitize"):
        candidate = REPO / "build" / build / "cli" / "vuro"
        if candidate.exists():
            return str(candidate)
    return shutil.which("vuro")


@pytest.fixture(scope="session")
def fixtures():
    return FIXTURES


@pytest.fixture(scope="session")
def vuro_command():
    cmd = _vuro_command()
    if cmd is None:
        pytest.skip("the vuro command is not built (set VURO_COMMAND)")
    return cmd


def peer(name):
    """The path of a peer program, or a skip when it is not installed."""
    path = shutil.which(name)
    if path is None:
        pytest.skip(name + " is not installed")
    return path


def run(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


@pytest.fixture(scope="session")
def text_lines():
    """About 1.3 MB of text lines of varied length, so that Blocks end inside lines."""
    import random

    rng = random.Random(7)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    lines = []
    for i in range(40000):
        n = rng.randrange(0, 12)
        lines.append(b"%d " % i + b" ".join(rng.choice(words) for _ in range(n)) + b"\n")
    return b"".join(lines)
