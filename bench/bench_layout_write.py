"""GDSII and OASIS writes, on one thread and on all of them, beside KLayout.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_layout_write.py --corpus DIR [--corpus DIR2]
        [--repeat N] [--before PYTHONPATH] [--files flat.gds,...]

DIR holds the corpus of ../shared/bench/make_corpus.py (flat, arrays and paths, in GDSII and
OASIS). Each file is loaded and written again in its own format, in a fresh process, like for
like: paths stay paths (`paths_to_polygons=False`), and KLayout (its default options) has its
time measured with the fsync that ours does before it replaces the file. Only the write call is
timed; the peak RSS is the process's (the load included). Ours runs with one thread (through the
private hook `_QUARVANE_LAYOUT_THREADS`) and with the default count; --before names another
build of the module, run with the default count. The runs of a file alternate, so that the load
of a shared machine falls on all of them alike; each figure is the median of --repeat runs, and
the ratios are KLayout's median time over ours, measured in the same run.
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
c = q.load_layout(sys.argv[1])
t = time.perf_counter(); q.write_layout(sys.argv[2], *c.values(), paths_to_polygons=False); dt = time.perf_counter() - t
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
KLAYOUT = """
import os, time, resource, pya
l = pya.Layout(); l.read(path)
t = time.perf_counter(); l.write(out)
fd = os.open(out, os.O_RDONLY); os.fsync(fd); os.close(fd); dt = time.perf_counter() - t
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", action="append", required=True)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--before", help="PYTHONPATH of an earlier build, run beside this one")
    parser.add_argument("--files", default=",".join(FILES))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quarvane_bench_write_")
    have_klayout = shutil.which("klayout") is not None
    variants = []
    if args.before:
        variants.append(("before", dict(os.environ, PYTHONPATH=args.before)))
    variants.append(("1 thread", dict(os.environ, _QUARVANE_LAYOUT_THREADS="1")))
    variants.append(("all", dict(os.environ)))
    names = [v[0] for v in variants] + (["KLayout"] if have_klayout else [])
    header = "%-16s" % "write" + "".join(" | %-15s" % n for n in names)
    header += "".join(" | %9s" % ("KL/" + v[0]) for v in variants)
    print(header)
    try:
        for corpus in args.corpus:
            for name in args.files.split(","):
                path = os.path.join(corpus, name)
                if not os.path.exists(path):
                    continue
                suffix = os.path.splitext(name)[1]
                out = os.path.join(work, "ours" + suffix)
                script = os.path.join(work, "klayout.py")
                with open(script, "w") as f:
                    f.write("path = %r\nout = %r\n" % (path, os.path.join(work, "peer" + suffix)) + KLAYOUT)
                runs = {n: [] for n in names}
                for _ in range(args.repeat):
                    for label, env in variants:
                        runs[label].append(timed_process([sys.executable, "-c", OURS, path, out], env))
                    if have_klayout:
                        runs["KLayout"].append(timed_process(["klayout", "-b", "-r", script], dict(os.environ)))
                medians = {}
                for n in names:
                    if all(r is not None for r in runs[n]):
                        medians[n] = (statistics.median(r[0] for r in runs[n]), max(r[1] for r in runs[n]))
                line = "%-16s" % (os.path.basename(os.path.normpath(corpus)) + "/" + name)
                for n in names:
                    line += " | %6.3fs %5.0fMiB" % medians[n] if n in medians else " | %15s" % "failed"
                for label, _ in variants:
                    if label in medians and "KLayout" in medians:
                        line += " | %9.2f" % (medians["KLayout"][0] / medians[label][0])
                    else:
                        line += " | %9s" % "-"
                print(line, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
