"""Viewport scene build and cold open beside load_layout and KLayout's read, and reader scaling.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_viewport_scene.py [--scale 1,4] [--corpus-root DIR]

Makes (or reuses) the KLayout corpus of flat, array-heavy and path-heavy GDSII files at each
given scale (default 0.05, a few seconds; scale 1 is the full corpus), then times, each in a
fresh process so that its peak RSS is its own, the median of --repeat runs in that process (and the peak RSS of its first run) of:
_ViewportScene.open built in memory (no cache), the cold open (scene built, sidecar and direct
field written into an empty cache folder, a new one each run), load_layout, and KLayout's
Layout.read of the same file. The goal printed beside each file: a cold open within 3x KLayout's
read of the same file, with a peak RSS no higher than KLayout's. With --compare PYTHONPATH the
cold open of another build of the module (say, one made from an earlier commit) is timed in the
same run, and its ratio to KLayout's read printed beside ours. The machine may be shared: the
ratios, measured in the same run, say more than the times.

Then 1 and 8 Python threads read the geometry records of one scene, and the throughput ratio is
printed; the record views hold the interpreter lock while they build their Python objects, so
threads cannot add throughput there.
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
COLD_GOAL = 3.0

# argv: path, repeat, cache root ("-" builds in memory).
OURS_SCENE = """
import os, resource, shutil, statistics, sys, tempfile, time, warnings, quarvane as qv
warnings.simplefilter("ignore")
# A technology passed to open is never cached: the cold open takes the configured default.
qv.config.default_technology = qv.basic_technology()
times = []
for _ in range(int(sys.argv[2])):
    cache = "" if sys.argv[3] == "-" else tempfile.mkdtemp(dir=sys.argv[3])
    t = time.perf_counter(); s = qv.extension._ViewportScene.open(sys.argv[1], cache_dir=cache)
    times.append(time.perf_counter() - t)
    m = s.metadata()
    assert not m["cache_hit"] and bool(m["sidecar_path"]) == bool(cache), "not the open that was meant"
    del s
    if cache:
        shutil.rmtree(cache)
    rss = rss if len(times) > 1 else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(statistics.median(times), rss)
"""
OURS_LOAD = """
import resource, statistics, sys, time, quarvane.extension as q
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter(); c = q.load_layout(sys.argv[1]); times.append(time.perf_counter() - t); del c
    rss = rss if len(times) > 1 else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(statistics.median(times), rss)
"""
KLAYOUT_READ = """
import resource, statistics, time, pya
times = []
for _ in range(int(repeat)):
    t = time.perf_counter(); l = pya.Layout(); l.read(path); times.append(time.perf_counter() - t); del l
    rss = rss if len(times) > 1 else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(statistics.median(times), rss)
"""


def run(command):
    proc = subprocess.run(command, capture_output=True, text=True)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return None, None, (proc.stderr.strip().splitlines() or ["failed"])[-1:]
    seconds, rss_kb = lines[-1].split()
    return float(seconds), float(rss_kb) / 1024.0, None


def run_with(python_path, command):
    """`run` with another build of the module first on the path."""
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = python_path
    try:
        return run(command)
    finally:
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved


def klayout_command(directory, path, repeat):
    script = os.path.join(directory, "klayout_read.py")
    with open(script, "w") as f:
        f.write(KLAYOUT_READ)
    return ["klayout", "-b", "-r", script, "-rd", "path=" + path, "-rd", "repeat=%d" % repeat]


def reader_throughput(scene, threads, seconds=1.0):
    """Record views per second over all threads."""
    return thread_throughput(lambda k: scene.geometry(), threads, seconds)


def corpus_for(scale, root, have_klayout):
    corpus = os.path.join(root, "quarvane_gds_corpus_%s" % scale)
    if not all(os.path.exists(os.path.join(corpus, f)) for f in FILES):
        if not have_klayout:
            return None
        os.makedirs(corpus, exist_ok=True)
        subprocess.run(["klayout", "-b", "-r", CORPUS_SCRIPT, "-rd", "out=" + corpus, "-rd", "scale=" + scale,
                        "-rd", "only=flat,arrays,paths"], check=True, capture_output=True)
    return corpus


def cell(seconds, rss, fault):
    if seconds is None:
        return ("-- " + (fault[0] if fault else ""))[:17]
    return "%7.3f %8s" % (seconds, "%.0fM" % rss)


def ratio(a, b):
    return a / b if a and b else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", default="0.05", help="comma-separated corpus scales, e.g. 1,4")
    parser.add_argument("--corpus-root", default=tempfile.gettempdir())
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--compare", default="", help="PYTHONPATH of another build whose cold open is timed too")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="bench_viewport_")
    have_klayout = shutil.which("klayout") is not None
    flat_path = None
    try:
        for scale in args.scale.split(","):
            corpus = corpus_for(scale, args.corpus_root, have_klayout)
            if corpus is None:
                print("klayout is needed to make the corpus")
                return 1
            flat_path = flat_path or os.path.join(corpus, "flat.gds")
            print("GDSII corpus at scale %s (%s), medians of %d runs" % (scale, corpus, args.repeat))
            print("%-11s %7s | %-17s | %-17s | %-17s | %-17s | %9s %9s | %s" % (
                "file", "MB", "in memory s RSS", "cold open s RSS", "load_layout s RSS", "KLayout s RSS",
                "build/ld", "cold/ld", "goal: cold/KLayout <= %.0fx, RSS <= KLayout's" % COLD_GOAL))
            for name in FILES:
                path = os.path.join(corpus, name)
                mb = os.path.getsize(path) / 1e6
                repeat = str(args.repeat)
                memory = run([sys.executable, "-c", OURS_SCENE, path, repeat, "-"])
                cold = run([sys.executable, "-c", OURS_SCENE, path, repeat, work])
                load = run([sys.executable, "-c", OURS_LOAD, path, repeat])
                klayout = run(klayout_command(work, path, args.repeat)) if have_klayout else (None, None, ["absent"])
                other = run_with(args.compare, [sys.executable, "-c", OURS_SCENE, path, repeat, work]) if args.compare else None
                build_ld, cold_ld = ratio(memory[0], load[0]), ratio(cold[0], load[0])
                cold_kl, rss_kl = ratio(cold[0], klayout[0]), ratio(cold[1], klayout[1])
                goal = "--"
                if cold_kl is not None and rss_kl is not None:
                    met = cold_kl <= COLD_GOAL and rss_kl <= 1.0
                    goal = "%.2fx, RSS %.2fx of KLayout's: %s" % (cold_kl, rss_kl, "met" if met else "not met")
                print("%-11s %7.2f | %-17s | %-17s | %-17s | %-17s | %9s %9s | %s" % (
                    name, mb, cell(*memory), cell(*cold), cell(*load), cell(*klayout),
                    "%.2fx" % build_ld if build_ld else "--", "%.2fx" % cold_ld if cold_ld else "--", goal))
                if other is not None:
                    other_kl = ratio(other[0], klayout[0])
                    print("%-11s %7s | compared build's cold open %s: %s KLayout's read, ours/theirs %s" % (
                        "", "", cell(*other), "%.2fx" % other_kl if other_kl else "--",
                        "%.2fx" % ratio(cold[0], other[0]) if ratio(cold[0], other[0]) else "--"))

        import warnings
        import quarvane as qv
        warnings.simplefilter("ignore")
        scene = qv.extension._ViewportScene.open(flat_path, technology=qv.basic_technology(), cache_dir="")
        one = reader_throughput(scene, 1)
        eight = reader_throughput(scene, 8)
        print("readers of flat.gds geometry(): 1 thread %.1f/s, 8 threads %.1f/s, scaling %.2fx" % (
            one, eight, eight / one))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
