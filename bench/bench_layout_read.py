"""GDSII and OASIS reads, on one thread and on all of them, beside KLayout (writes are in
bench_layout_write.py).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_layout_read.py --corpus DIR [--corpus DIR2]
        [--repeat N] [--before PYTHONPATH] [--files flat.gds,...]

DIR holds the corpus of ../shared/bench/make_corpus.py (flat, arrays and paths, in GDSII and
OASIS). Each read runs in a fresh process; only the read call is timed (its result is held past
the timer, as KLayout's layout is), and the peak RSS is the process's. Ours runs with one thread
(through the readers' private hook `_QUARVANE_LAYOUT_THREADS`) and with the default count;
--before names another build of the module, run the same two ways. The runs of a file
alternate, so that the load of a shared machine falls on all of them alike; each figure is the
median of --repeat runs in MB/s of the file size, and the ratios are KLayout's median time over
ours, measured in the same run.

A module's own code pages count in its RSS. A freshly linked module sits in the page cache in
the large pieces the linker wrote, which the kernel maps whole on a fault, so a fresh build
shows about 2 MiB more than the same file read back from disk; each build's module files are
dropped from the page cache first, so that every build is mapped from the same state.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

from _timing import timed_process

FILES = ("flat.gds", "arrays.gds", "paths.gds", "flat.oas", "arrays.oas", "paths.oas")

OURS = """
import sys, time, warnings, resource, quarvane.extension as q
warnings.simplefilter("ignore")
t = time.perf_counter(); layout = q.load_layout(sys.argv[1]); dt = time.perf_counter() - t
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
KLAYOUT = """
import time, resource, pya
t = time.perf_counter(); l = pya.Layout(); l.read(path); dt = time.perf_counter() - t
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def drop_from_page_cache(module_path):
    for folder in module_path.split(os.pathsep) if module_path else sys.path:
        package = os.path.join(folder, "quarvane")
        if not os.path.isdir(package):
            continue
        for name in os.listdir(package):
            if name.startswith("extension") and name.endswith(".so"):
                fd = os.open(os.path.realpath(os.path.join(package, name)), os.O_RDONLY)
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)
        return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", action="append", required=True)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--before", default="")
    parser.add_argument("--files", default=",".join(FILES))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quarvane_bench_read_")
    have_klayout = shutil.which("klayout") is not None
    builds = [("ours", os.environ.get("PYTHONPATH", ""))]
    if args.before:
        builds.insert(0, ("before", args.before))
    for _, module in builds:
        drop_from_page_cache(module)
    columns = [(label, threads) for label, _ in builds for threads in ("1", None)]
    head = " ".join("%22s" % ("%s %s" % (label, "1 thread" if threads else "all")) for label, threads in columns)
    print("%-20s %7s | %s | %14s" % ("file", "MB", head, "KLayout"))
    try:
        for corpus in args.corpus:
            for name in args.files.split(","):
                path = os.path.join(corpus, name)
                if not os.path.exists(path):
                    continue
                mb = os.path.getsize(path) / 1e6
                script = os.path.join(work, "read.py")
                with open(script, "w") as f:
                    f.write("path = %r\n" % path + KLAYOUT)
                runs = {}
                for _ in range(args.repeat):
                    for label, module in builds:
                        for threads in ("1", None):
                            env = dict(os.environ, PYTHONPATH=module)
                            env.pop("_QUARVANE_LAYOUT_THREADS", None)
                            if threads:
                                env["_QUARVANE_LAYOUT_THREADS"] = threads
                            runs.setdefault((label, threads), []).append(
                                timed_process([sys.executable, "-c", OURS, path], env))
                    if have_klayout:
                        runs.setdefault("klayout", []).append(timed_process(["klayout", "-b", "-r", script]))
                medians = {}
                for key, results in runs.items():
                    if results and all(results):
                        medians[key] = (statistics.median(r[0] for r in results), max(r[1] for r in results))
                peer = medians.get("klayout")

                def cell(key):
                    result = medians.get(key)
                    if not result:
                        return "%22s" % "failed"
                    ratio = " x%5.2f" % (peer[0] / result[0]) if peer else ""
                    return "%22s" % ("%6.1f %4.0fMiB%s" % (mb / result[0], result[1], ratio))

                label = "%s/%s" % (os.path.basename(os.path.normpath(corpus)), name)
                kl = "%6.1f %4.0fMiB" % (mb / peer[0], peer[1]) if peer else "-"
                print("%-20s %7.1f | %s | %14s" % (label, mb, " ".join(cell(key) for key in columns), kl),
                      flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
