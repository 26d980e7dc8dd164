"""GDSII read and write throughput beside KLayout and gdspy.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_gdsii.py [--scale S] [--corpus DIR]

Makes (or reuses) the KLayout corpus of flat, array-heavy and path-heavy GDSII files at the
given scale (default 0.05, a few seconds; scale 1 gives files of 10-30 MB), then times each
reader in a fresh process so that its peak RSS is its own: load_layout, KLayout's
Layout.read and gdspy's GdsLibrary. Writing is timed for write_layout and KLayout's
Layout.write of the same content. Every figure is the best of --repeat fresh processes (the
read or write call alone), in MB/s of the file size; the ratios to KLayout close the run,
beside the goals of reading at 4.5 times and writing at 1.5 times KLayout's rate.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "bench", "make_corpus.py")
FILES = ("flat.gds", "arrays.gds", "paths.gds")

OURS_READ = """
import sys, time, quarvane.extension as q
t = time.perf_counter(); c = q.load_layout(sys.argv[1]); dt = time.perf_counter() - t
import resource; print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
OURS_WRITE = """
import sys, time, warnings, quarvane.extension as q
warnings.simplefilter("ignore")
c = q.load_layout(sys.argv[1])
t = time.perf_counter(); q.write_layout(sys.argv[2], *c.values(), paths_to_polygons=False); dt = time.perf_counter() - t
import resource; print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
GDSPY_READ = """
import sys, time, gdspy
t = time.perf_counter(); gdspy.GdsLibrary(infile=sys.argv[1]); dt = time.perf_counter() - t
import resource; print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
KLAYOUT_READ = """
import time, pya
t = time.perf_counter(); l = pya.Layout(); l.read(path); dt = time.perf_counter() - t
import resource; print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
KLAYOUT_WRITE = """
import time, pya
l = pya.Layout(); l.read(path)
t = time.perf_counter(); l.write(out); dt = time.perf_counter() - t
import resource; print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


READ_GOAL = 4.5
WRITE_GOAL = 1.5
REPEAT = 3


def run_once(command, env=None):
    """Seconds and peak RSS (MiB) that the child reports of itself."""
    proc = subprocess.run(command, capture_output=True, text=True, env=env)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return None, None, (proc.stderr.strip().splitlines() or ["failed"])[-1:]
    seconds, rss_kb = lines[-1].split()
    return float(seconds), float(rss_kb) / 1024.0, None


def run(command, env=None):
    """The fastest of REPEAT fresh processes (the machine may be shared), with its peak RSS."""
    best = (None, None, None)
    for _ in range(REPEAT):
        result = run_once(command, env)
        if result[0] is None:
            return result
        if best[0] is None or result[0] < best[0]:
            best = result
    return best


def python_script(source, *args):
    return [sys.executable, "-c", source, *args]


def klayout_script(source, directory, **values):
    path = os.path.join(directory, "k_%d.py" % abs(hash(source)))
    with open(path, "w") as f:
        f.write(source)
    command = ["klayout", "-b", "-r", path]
    for key, value in values.items():
        command += ["-rd", "%s=%s" % (key, value)]
    return command


def main():
    global REPEAT
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", default="0.05")
    parser.add_argument("--corpus", default=None)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    REPEAT = max(1, args.repeat)
    work = tempfile.mkdtemp(prefix="bench_gdsii_")
    corpus = args.corpus or os.path.join(tempfile.gettempdir(), "quarvane_gds_corpus_%s" % args.scale)
    have_klayout = shutil.which("klayout") is not None
    if not all(os.path.exists(os.path.join(corpus, f)) for f in FILES):
        if not have_klayout:
            print("klayout is needed to make the corpus")
            return 1
        os.makedirs(corpus, exist_ok=True)
        subprocess.run(["klayout", "-b", "-r", CORPUS_SCRIPT, "-rd", "out=" + corpus, "-rd", "scale=" + args.scale,
                        "-rd", "only=flat,arrays,paths"], check=True, capture_output=True)
    try:
        import gdspy  # noqa: F401
        have_gdspy = True
    except ImportError:
        have_gdspy = False
    env = dict(os.environ)
    print("GDSII corpus at scale %s (%s), best of %d fresh processes" % (args.scale, corpus, REPEAT))
    ratios = []
    print("%-11s %8s | %-22s | %-22s | %-22s | %-18s | %-18s" % (
        "file", "MB", "load_layout MB/s RSS", "KLayout MB/s RSS", "gdspy MB/s RSS", "write_layout MB/s", "KLayout write MB/s"))
    for name in FILES:
        path = os.path.join(corpus, name)
        mb = os.path.getsize(path) / 1e6
        rows = []
        seconds, rss, fault = run(python_script(OURS_READ, path), env)
        ours = mb / seconds if seconds else None
        rows.append((ours, rss, fault))
        if have_klayout:
            seconds, rss, fault = run(klayout_script(KLAYOUT_READ, work, path=path))
            rows.append((mb / seconds if seconds else None, rss, fault))
        else:
            rows.append((None, None, ["not installed"]))
        if have_gdspy:
            seconds, rss, fault = run(python_script(GDSPY_READ, path), env)
            rows.append((mb / seconds if seconds else None, rss, fault))
        else:
            rows.append((None, None, ["not installed"]))
        written = os.path.join(work, "ours_" + name)
        seconds, _, fault = run(python_script(OURS_WRITE, path, written), env)
        write_mb = os.path.getsize(written) / 1e6 if seconds else 0.0
        ours_write = (write_mb / seconds, fault) if seconds else (None, fault)
        k_written = os.path.join(work, "klayout_" + name)
        if have_klayout:
            seconds, _, fault = run(klayout_script(KLAYOUT_WRITE, work, path=path, out=k_written))
            k_write = (os.path.getsize(k_written) / 1e6 / seconds, fault) if seconds else (None, fault)
        else:
            k_write = (None, ["not installed"])

        def cell(rate, rss=None, fault=None):
            if rate is None:
                return ("-- " + (fault[0] if fault else ""))[:22]
            return "%8.1f %8s" % (rate, "%.0fM" % rss if rss else "")

        print("%-11s %8.2f | %-22s | %-22s | %-22s | %-18s | %-18s" % (
            name, mb, cell(*rows[0]), cell(*rows[1]), cell(*rows[2]), cell(ours_write[0], None, ours_write[1]),
            cell(k_write[0], None, k_write[1])))
        read_ratio = rows[0][0] / rows[1][0] if rows[0][0] and rows[1][0] else None
        write_ratio = ours_write[0] / k_write[0] if ours_write[0] and k_write[0] else None
        rss_ratio = rows[0][1] / rows[1][1] if rows[0][1] and rows[1][1] else None
        ratios.append((name, read_ratio, write_ratio, rss_ratio))
    print()
    print("ratios to KLayout (goal: read >= %.1fx, write >= %.1fx)" % (READ_GOAL, WRITE_GOAL))
    for name, read_ratio, write_ratio, rss_ratio in ratios:
        def shown(ratio, goal):
            if ratio is None:
                return "%-18s" % "--"
            return "%-18s" % ("%.2fx%s" % (ratio, "" if ratio >= goal else " (short %.0f%%)" % (100 * (1 - ratio / goal))))
        print("%-11s read %s write %s peak RSS %s" % (
            name, shown(read_ratio, READ_GOAL), shown(write_ratio, WRITE_GOAL),
            "%.2fx" % rss_ratio if rss_ratio else "--"))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
