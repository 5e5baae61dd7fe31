"""Figures for the Python package, printed as a table of medians (see bench/python.sh).

Python's own module for these formats wraps another implementation; it is made unimportable
before anything (fsspec, loaded by Dask) could load it.
"""
import sys

sys.modules["lzma"] = None

import argparse
import os
import statistics
import subprocess
import tempfile
import threading
import time

import vuro

MiB = 1 << 20


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def side_by_side(fns, runs):
    """Medians of several functions measured in turn, run after run, so that the machine's load
    weighs on all of them alike."""
    times = [[] for _ in fns]
    for _ in range(runs):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t)
    return [statistics.median(t) for t in times]


def process(args):
    return lambda: subprocess.run(args, stdout=subprocess.DEVNULL, check=True)


def throughput(cmd, data_path, xz_path, preset, threads, runs):
    """Each task four ways, in turn in every run: the command; a Python process doing the same
    (interpreter start and import included); and inside this process, the one-call function
    and a VuroFile copied out in 1 MiB pieces."""
    size = os.path.getsize(data_path)
    py = sys.executable
    with open(data_path, "rb") as f:
        data = f.read()
    with open(xz_path, "rb") as f:
        packed = f.read()
    devnull = open(os.devnull, "wb")

    def write_file():
        with vuro.open(devnull, "wb", preset=preset, threads=threads) as out:
            for i in range(0, len(data), MiB):
                out.write(data[i:i + MiB])

    def read_file():
        with vuro.open(xz_path, threads=threads) as f:
            while f.read(MiB):
                pass

    tasks = [
        ("compress -%d -T%d" % (preset, threads), [
            process([cmd, "-c", "-%d" % preset, "-T%d" % threads, data_path]),
            process([py, "-c", "import sys, vuro; sys.stdout.buffer.write(vuro.compress("
                     "open(sys.argv[1], 'rb').read(), preset=%d, threads=%d))" % (preset, threads),
                     data_path]),
            lambda: vuro.compress(data, preset=preset, threads=threads),
            write_file]),
        ("decompress -T%d" % threads, [
            process([cmd, "-dc", "-T%d" % threads, xz_path]),
            process([py, "-c", "import sys, vuro; sys.stdout.buffer.write(vuro.decompress("
                     "open(sys.argv[1], 'rb').read(), threads=%d))" % threads, xz_path]),
            lambda: vuro.decompress(packed, threads=threads),
            read_file]),
    ]
    print("\n== Throughput on %d MiB: the vuro command against Python, MiB/s, median of %d =="
          % (size // MiB, runs))
    print("%-20s %9s %16s %16s %16s" % ("", "command", "python process", "one call",
                                        "VuroFile"))
    for name, fns in tasks:
        t = side_by_side(fns, runs)
        cells = ["%9.1f" % (size / MiB / t[0])]
        for x in t[1:]:
            cells.append("%7.1f (%+5.1f%%)" % (size / MiB / x, (x / t[0] - 1) * 100))
        print("%-20s %s" % (name, " ".join(cells)))
    print("(in parentheses: time against the command's; the process figure includes starting "
          "Python and reading the input)")
    devnull.close()


def seeking(data, runs, tmp):
    middle = len(data) // 2
    print("\n== Seeking: 1 MiB from the middle of %d MiB, against reading up to it, median of "
          "%d ==" % (len(data) // MiB, runs))
    for block_size in (MiB, MiB // 4):
        path = os.path.join(tmp, "blocks.xz")
        with open(path, "wb") as f:
            f.write(vuro.compress(data, preset=1, block_size=block_size))
        blocks = len(vuro.list(path).blocks)
        for threads in (1, None):
            def by_seek():
                with vuro.open(path, threads=threads) as f:
                    f.seek(middle)
                    assert len(f.read(MiB)) == MiB

            def by_reading():
                with vuro.open(path, threads=threads) as f:
                    f.read(middle)
                    assert len(f.read(MiB)) == MiB

            t_seek, t_read = side_by_side([by_seek, by_reading], runs)
            print("%3d Blocks of %4d KiB, threads=%-4s seek+read %6.1f ms   read up to it %7.1f ms"
                  "   speed-up %5.1fx" % (blocks, block_size >> 10, threads or "all",
                                          t_seek * 1000, t_read * 1000, t_read / t_seek))


def gil(data, runs):
    piece = data[:16 * MiB]
    half = [piece[:8 * MiB], piece[8 * MiB:]]

    def sequential():
        for p in half:
            vuro.compress(p, preset=1, threads=1)

    def parallel():
        ts = [threading.Thread(target=vuro.compress, args=(p,), kwargs={"preset": 1, "threads": 1})
              for p in half]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    t_seq, t_par = side_by_side([sequential, parallel], runs)
    print("\n== GIL: two 8 MiB compressions (-1, one thread each), median of %d ==" % runs)
    print("one after the other %6.0f ms   two Python threads %6.0f ms   speed-up %.2fx" %
          (t_seq * 1000, t_par * 1000, t_seq / t_par))


def dask_speedup(data, runs, tmp, guard):
    import distributed

    import vuro.dask

    path = os.path.join(tmp, "lines.xz")
    with open(path, "wb") as f:
        f.write(vuro.compress(data, preset=1, block_size=2 * MiB))
    results = {}
    for workers in (1, 4):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None, preload=[guard],
                                      silence_logs=40) as cluster, \
                distributed.Client(cluster):
            times = []
            for run in range(runs + 1):
                # A new name each time: the cluster keeps no result of an earlier run to reuse.
                name = os.path.join(tmp, "lines-%d-%d.xz" % (workers, run))
                os.link(path, name)
                bag = vuro.dask.read_text(name, encoding="latin-1", blocksize=4 * MiB)
                t = time.perf_counter()
                count = bag.count().compute()
                if run > 0:  # the first run starts the workers' imports
                    times.append(time.perf_counter() - t)
            results[workers] = (statistics.median(times), bag.npartitions, count)
    (t1, parts, lines), (t4, _, lines4) = results[1], results[4]
    assert lines == lines4
    print("\n== Dask read_text: %d MiB, %d partitions, %d lines counted, median of %d ==" %
          (len(data) // MiB, parts, lines, runs))
    print("1 worker %6.2f s   4 workers %6.2f s   speed-up %.2fx" % (t1, t4, t1 / t4))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--command", required=True)
    parser.add_argument("--data", required=True, help="the 64 MiB input")
    parser.add_argument("--lines", required=True, help="text for Dask")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--preset", type=int, default=6)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--guard", required=True)
    args = parser.parse_args()
    with open(args.data, "rb") as f:
        data = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        xz_path = os.path.join(tmp, "data.xz")
        subprocess.run([args.command, "-c", "-%d" % args.preset, "-T%d" % args.threads,
                        args.data], stdout=open(xz_path, "wb"), check=True)
        throughput(args.command, args.data, xz_path, args.preset, args.threads, args.runs)
        seeking(data, args.runs, tmp)
        gil(data, args.runs)
        with open(args.lines, "rb") as f:
            lines = f.read()
        dask_speedup(lines, args.runs, tmp, args.guard)


if __name__ == "__main__":
    main()
