"""GDSII and OASIS reads, and GDSII writes, on one thread and on all of them, beside KLayout.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_layout_read.py --corpus DIR [--repeat N]

DIR holds the corpus of ../shared/bench/make_corpus.py (flat, arrays and paths, in GDSII and
OASIS). Each reader runs in fresh processes (the read call alone is timed, with the peak RSS of
the process); the figure is the median of --repeat runs in MB/s of the file size. Ours runs
once with one thread (through the readers' and writers' private hook `_QUARVANE_LAYOUT_THREADS`)
and once with the default thread count; the ratios to KLayout, measured in the same run, close
each line. Writes are like for like: paths stay paths, and KLayout's time includes the fsync
that ours does before it replaces the file.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

FILES = ("flat.gds", "arrays.gds", "paths.gds", "flat.oas", "arrays.oas", "paths.oas")

OURS = """
import sys, time, warnings, resource, quarvane.extension as q
warnings.simplefilter("ignore")
t = time.perf_counter(); q.load_layout(sys.argv[1]); dt = time.perf_counter() - t
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
OURS_WRITE = """
import os, sys, time, warnings, resource, quarvane.extension as q
warnings.simplefilter("ignore")
c = q.load_layout(sys.argv[1])
t = time.perf_counter(); q.write_layout(sys.argv[2], *c.values(), paths_to_polygons=False); dt = time.perf_counter() - t
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
KLAYOUT_WRITE = """
import os, time, resource, pya
l = pya.Layout(); l.read(path)
t = time.perf_counter(); l.write(out)
fd = os.open(out, os.O_RDONLY); os.fsync(fd); os.close(fd); dt = time.perf_counter() - t
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
KLAYOUT = """
import time, resource, pya
t = time.perf_counter(); l = pya.Layout(); l.read(path); dt = time.perf_counter() - t
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def run_once(command, env=None):
    proc = subprocess.run(command, capture_output=True, text=True, env=env)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return None
    seconds, rss_kb = lines[-1].split()
    return float(seconds), float(rss_kb) / 1024.0


def median_run(command, repeat, env=None):
    runs = [run_once(command, env) for _ in range(repeat)]
    if any(r is None for r in runs):
        return None
    return statistics.median(r[0] for r in runs), max(r[1] for r in runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quarvane_bench_read_")
    have_klayout = shutil.which("klayout") is not None
    state = {}

    def cell(result):
        mb = state["mb"]
        return "%7.1f %4.0fMiB" % (mb / result[0], result[1]) if result else "%14s" % "failed"

    def ratio(result):
        peer = state["peer"]
        return "%7.2f" % (peer[0] / result[0]) if result and peer else "%7s" % "-"

    print("%-11s %8s | %14s %14s %14s | %7s %7s" % ("file", "MB", "ours 1 thread", "ours all", "KLayout",
                                                  "1/KL", "all/KL"))
    try:
        for name in FILES:
            path = os.path.join(args.corpus, name)
            if not os.path.exists(path):
                continue
            mb = os.path.getsize(path) / 1e6
            one_env = dict(os.environ, _QUARVANE_LAYOUT_THREADS="1")
            one = median_run([sys.executable, "-c", OURS, path], args.repeat, one_env)
            every = median_run([sys.executable, "-c", OURS, path], args.repeat)
            peer = None
            if have_klayout:
                script = os.path.join(work, "read.py")
                with open(script, "w") as f:
                    f.write("path = %r\n" % path + KLAYOUT)
                peer = median_run(["klayout", "-b", "-r", script], args.repeat)
            state.update(mb=mb, peer=peer)
            print("%-11s %8.1f | %s %s %s | %s %s" % (name, mb, cell(one), cell(every), cell(peer), ratio(one),
                                                     ratio(every)))
        print()
        print("%-11s %8s | %14s %14s %14s | %7s %7s" % ("write", "MB", "ours 1 thread", "ours all", "KLayout",
                                                      "1/KL", "all/KL"))
        for name in FILES:
            path = os.path.join(args.corpus, name)
            if not name.endswith(".gds") or not os.path.exists(path):
                continue
            mb = os.path.getsize(path) / 1e6
            out = os.path.join(work, "out.gds")
            one_env = dict(os.environ, _QUARVANE_LAYOUT_THREADS="1")
            one = median_run([sys.executable, "-c", OURS_WRITE, path, out], args.repeat, one_env)
            every = median_run([sys.executable, "-c", OURS_WRITE, path, out], args.repeat)
            peer = None
            if have_klayout:
                script = os.path.join(work, "write.py")
                with open(script, "w") as f:
                    f.write("path = %r\nout = %r\n" % (path, os.path.join(work, "k.gds")) + KLAYOUT_WRITE)
                peer = median_run(["klayout", "-b", "-r", script], args.repeat)
            state.update(mb=mb, peer=peer)
            print("%-11s %8.1f | %s %s %s | %s %s" % (name, mb, cell(one), cell(every), cell(peer), ratio(one),
                                                     ratio(every)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
