"""Viewport scene build time and peak RSS beside load_layout and KLayout, and reader scaling.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_viewport_scene.py [--scale S] [--corpus DIR]

Makes (or reuses) the KLayout corpus of flat, array-heavy and path-heavy GDSII files at the
given scale (default 0.05, a few seconds; scale 1 is the full corpus), then times, each in a
fresh process so that its peak RSS is its own: _ViewportScene.open (built in memory, shapes
meshed on one thread per core, at most 8), load_layout and KLayout's Layout.read of the same
file, best of --repeat runs in that process, with the goal of a scene build within twice
KLayout's read and a peak RSS no higher than KLayout's. Then 1 and 8 Python threads read the geometry
records of one scene, and the throughput ratio is printed; the record views hold the
interpreter lock while they build their Python objects, so threads cannot add throughput there.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import thread_throughput  # noqa: E402

CORPUS_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "bench", "make_corpus.py")
FILES = ("flat.gds", "arrays.gds", "paths.gds")

OURS_SCENE = """
import sys, time, warnings, quarvane as qv
warnings.simplefilter("ignore")
tech = qv.basic_technology()
dt = float("inf")
for _ in range(int(sys.argv[2])):
    t = time.perf_counter(); s = qv.extension._ViewportScene.open(sys.argv[1], technology=tech)
    dt = min(dt, time.perf_counter() - t); del s
import resource; print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
OURS_LOAD = """
import sys, time, quarvane.extension as q
dt = float("inf")
for _ in range(int(sys.argv[2])):
    t = time.perf_counter(); c = q.load_layout(sys.argv[1]); dt = min(dt, time.perf_counter() - t); del c
import resource; print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
KLAYOUT_READ = """
import time, pya
dt = float("inf")
for _ in range(int(repeat)):
    t = time.perf_counter(); l = pya.Layout(); l.read(path); dt = min(dt, time.perf_counter() - t); del l
import resource; print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def run(command):
    proc = subprocess.run(command, capture_output=True, text=True)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return None, None, (proc.stderr.strip().splitlines() or ["failed"])[-1:]
    seconds, rss_kb = lines[-1].split()
    return float(seconds), float(rss_kb) / 1024.0, None


def klayout_command(directory, path, repeat):
    script = os.path.join(directory, "klayout_read.py")
    with open(script, "w") as f:
        f.write(KLAYOUT_READ)
    return ["klayout", "-b", "-r", script, "-rd", "path=" + path, "-rd", "repeat=%d" % repeat]


def against(ratio, goal):
    """A ratio and whether it meets its goal."""
    return "%.2fx %s" % (ratio, "met" if ratio <= goal else "missed")


def reader_throughput(scene, threads, seconds=1.0):
    """Record views per second over all threads."""
    return thread_throughput(lambda k: scene.geometry(), threads, seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", default="0.05")
    parser.add_argument("--corpus", default=None)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="bench_viewport_")
    corpus = args.corpus or os.path.join(tempfile.gettempdir(), "quarvane_gds_corpus_%s" % args.scale)
    have_klayout = shutil.which("klayout") is not None
    if not all(os.path.exists(os.path.join(corpus, f)) for f in FILES):
        if not have_klayout:
            print("klayout is needed to make the corpus")
            return 1
        os.makedirs(corpus, exist_ok=True)
        subprocess.run(["klayout", "-b", "-r", CORPUS_SCRIPT, "-rd", "out=" + corpus, "-rd", "scale=" + args.scale,
                        "-rd", "only=flat,arrays,paths"], check=True, capture_output=True)
    print("GDSII corpus at scale %s (%s)" % (args.scale, corpus))
    print("%-11s %8s | %-20s | %-20s | %-20s | %-8s | %-16s | %-16s" % (
        "file", "MB", "scene s RSS", "load_layout s RSS", "KLayout s RSS", "sc / ld", "sc / KL (goal 2)",
        "RSS sc / KL (1)"))

    def cell(seconds, rss, fault):
        if seconds is None:
            return ("-- " + (fault[0] if fault else ""))[:20]
        return "%8.3f %9s" % (seconds, "%.0fM" % rss)

    for name in FILES:
        path = os.path.join(corpus, name)
        mb = os.path.getsize(path) / 1e6
        repeat = str(args.repeat)
        scene = run([sys.executable, "-c", OURS_SCENE, path, repeat])
        load = run([sys.executable, "-c", OURS_LOAD, path, repeat])
        klayout = run(klayout_command(work, path, args.repeat)) if have_klayout else (None, None, ["not installed"])
        ratio = "%.2fx" % (scene[0] / load[0]) if scene[0] and load[0] else "--"
        versus = rss = "--"
        if scene[0] and klayout[0]:
            versus = against(scene[0] / klayout[0], 2.0)
            rss = against(scene[1] / klayout[1], 1.0)
        print("%-11s %8.2f | %-20s | %-20s | %-20s | %-8s | %-16s | %-16s" % (
            name, mb, cell(*scene), cell(*load), cell(*klayout), ratio, versus, rss))

    import warnings
    import quarvane as qv
    warnings.simplefilter("ignore")
    scene = qv.extension._ViewportScene.open(os.path.join(corpus, "flat.gds"), technology=qv.basic_technology())
    one = reader_throughput(scene, 1)
    eight = reader_throughput(scene, 8)
    print("readers of flat.gds geometry(): 1 thread %.1f/s, 8 threads %.1f/s, scaling %.2fx" % (one, eight, eight / one))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
