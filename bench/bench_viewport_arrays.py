"""Opening files of huge GDSII arrays in the viewer, beside load_layout of the same file.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_viewport_arrays.py [--compare PYTHONPATH] [--timeout 300]

Four files of arrays of one 10 nm box: 1,000 arrays of 100 x 100, of 1,000 x 1,000 and of
32,767 x 32,767 copies (52 KB each), and 20,000 arrays of 32,767 x 32,767 copies (1 MB). Each is
timed, every run in a fresh process, as _ViewportScene.open with cache_dir="" (in memory), as a
cold open into an empty cache folder, and as load_layout. An array is one placement, so the open
should cost the same whatever the copies. With --compare PYTHONPATH the two opens of another
build (say, one made from an earlier commit) are timed in the same run; a run past --timeout
seconds is shown as such.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from gds_bytes import aref, boundary, cell, library  # noqa: E402

FILES = [("1000 x 100^2", 1000, 100), ("1000 x 1000^2", 1000, 1000), ("1000 x 32767^2", 1000, 32767),
         ("20000 x 32767^2", 20000, 32767)]
PITCH = 20

# argv: what, path, cache root ("-" builds in memory).
CHILD = """
import sys, tempfile, time, warnings, quarvane as qv
warnings.simplefilter("ignore")
qv.config.default_technology = qv.basic_technology()
what, path, root = sys.argv[1:4]
if what == "load":
    t = time.perf_counter(); qv.extension.load_layout(path); print(time.perf_counter() - t)
else:
    cache = "" if root == "-" else tempfile.mkdtemp(dir=root)
    t = time.perf_counter(); s = qv.extension._ViewportScene.open(path, cache_dir=cache)
    elapsed = time.perf_counter() - t
    assert not s.metadata()["cache_hit"] and s.metadata()["file_backed"] == bool(cache)
    print(elapsed)
"""


def make(path, count, n):
    box = boundary(1, 0, 0, 10, 0, 10, 10, 0, 10, 0, 0)
    with open(path, "wb") as f:
        f.write(library(cell("BOX", box), cell("TOP", *[
            aref("BOX", n, n, (i % 97, i % 89), (i % 97 + PITCH * n, i % 89), (i % 97, i % 89 + PITCH * n))
            for i in range(count)])))


def timed(python_path, what, path, root, timeout):
    env = dict(os.environ)
    if python_path:
        env["PYTHONPATH"] = python_path
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, what, path, root], capture_output=True, text=True,
                              env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "> %d s" % timeout
    if proc.returncode != 0:
        return "failed"
    return "%.3f s" % float(proc.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compare", default="", help="PYTHONPATH of another build whose opens are timed too")
    parser.add_argument("--timeout", type=int, default=300)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="bench_viewport_arrays_")
    try:
        header = "%-16s %8s | %-11s %-11s %-11s" % ("file", "KB", "in memory", "cold open", "load_layout")
        if args.compare:
            header += " | %-19s %-11s" % ("compared: in memory", "cold open")
        print(header)
        for name, count, n in FILES:
            path = os.path.join(work, "arrays_%d_%d.gds" % (count, n))
            make(path, count, n)
            row = "%-16s %8.0f | %-11s %-11s %-11s" % (
                name, os.path.getsize(path) / 1e3, timed("", "open", path, "-", args.timeout),
                timed("", "open", path, work, args.timeout), timed("", "load", path, "-", args.timeout))
            if args.compare:
                row += " | %-19s %-11s" % (timed(args.compare, "open", path, "-", args.timeout),
                                           timed(args.compare, "open", path, work, args.timeout))
            print(row, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
