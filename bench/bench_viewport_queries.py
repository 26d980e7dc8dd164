"""Hierarchical viewport query latency and thread scaling on warm scenes of the GDSII corpus.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_viewport_queries.py [--scales 0.05,1] [--corpus-root DIR]
        [--windows 1000] [--files flat,arrays,paths]

For each scale, makes (or reuses) the KLayout corpus (see bench_viewport_scene.py), opens each
file as a scene, warms it with one whole-chip query, then times queries of random windows whose
size runs log-uniformly from the whole chip down to a single leaf cell (a ten-thousandth of the
chip for the flat files), with a viewer's
settings (1024 x 768 pixels, 4-pixel minimum cell size, the default budget of 200000
instances): median and 99th percentile latency, each beside its goal (median at most 5 ms, 99th
percentile at most 50 ms). Then the same windows are run on 1 and on 8
Python threads and the throughput ratio is printed (the query releases the interpreter lock).
"""

import argparse
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import warnings

CORPUS_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "bench", "make_corpus.py")
VIEWER = {"viewport_width": 1024.0, "viewport_height": 768.0, "min_cell_pixels": 4.0}


def corpus_dir(root, scale, files):
    path = os.path.join(root, "quarvane_gds_corpus_%s" % scale)
    if not all(os.path.exists(os.path.join(path, f + ".gds")) for f in files):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["klayout", "-b", "-r", CORPUS_SCRIPT, "-rd", "out=" + path, "-rd", "scale=" + scale,
                        "-rd", "only=" + ",".join(files)], check=True, capture_output=True)
    return path


def random_windows(scene, count, seed=7):
    cells = scene.cells()
    (x0, y0), (x1, y1) = scene.metadata()["bounds"]
    chip = max(x1 - x0, y1 - y0)
    sizes = [max(c["bounds"][1][0] - c["bounds"][0][0], c["bounds"][1][1] - c["bounds"][0][1])
             for c in cells if c["bounds_valid"]]
    # Down to a single leaf cell, or for a flat layout to a ten-thousandth of the chip.
    smallest = min([s for s in sizes if s > 0] + [chip * 1e-4])
    smallest = max(smallest, chip * 1e-7)
    rng = random.Random(seed)
    windows = []
    for _ in range(count):
        size = math.exp(rng.uniform(math.log(smallest), math.log(chip)))
        cx, cy = rng.uniform(x0, x1), rng.uniform(y0, y1)
        h = size * 768 / 1024
        windows.append((cx - size / 2, cy - h / 2, cx + size / 2, cy + h / 2))
    return windows


def latencies(scene, windows):
    out = []
    for w in windows:
        t = time.perf_counter()
        scene.query(*w, **VIEWER)
        out.append(time.perf_counter() - t)
    return out


def throughput(scene, windows, threads):
    """Queries per second over all threads, each thread running the whole window list."""
    def work():
        for w in windows:
            scene.query(*w, **VIEWER)

    pool = [threading.Thread(target=work) for _ in range(threads)]
    start = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return threads * len(windows) / (time.perf_counter() - start)


def goal(value, limit):
    """Whether a figure meets its goal, and by how much it misses."""
    return "met" if value <= limit else "%.1fx" % (value / limit)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(math.ceil(q * len(ordered))) - 1)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scales", default="0.05")
    parser.add_argument("--corpus-root", default=tempfile.gettempdir())
    parser.add_argument("--windows", type=int, default=1000)
    parser.add_argument("--files", default="flat,arrays,paths")
    args = parser.parse_args()
    import quarvane as qv

    warnings.simplefilter("ignore")
    tech = qv.basic_technology()
    files = args.files.split(",")
    print("%-6s %-7s %9s %10s | %9s %-8s %9s %-8s %9s | %9s %9s %7s" % (
        "scale", "file", "open s", "instances", "median ms", "goal 5", "p99 ms", "goal 50", "max ms", "1 thr q/s",
        "8 thr q/s", "ratio"))
    for scale in args.scales.split(","):
        corpus = corpus_dir(args.corpus_root, scale, files)
        for name in files:
            path = os.path.join(corpus, name + ".gds")
            t = time.perf_counter()
            scene = qv.extension._ViewportScene.open(path, technology=tech)
            opened = time.perf_counter() - t
            windows = random_windows(scene, args.windows)
            scene.query(*windows[0], **VIEWER)
            (bx0, by0), (bx1, by1) = scene.metadata()["bounds"]
            scene.query(bx0, by0, bx1, by1, **VIEWER)
            lat = latencies(scene, windows)
            sample = windows[: max(50, len(windows) // 10)]
            one = throughput(scene, sample, 1)
            eight = throughput(scene, sample, 8)
            median, p99 = statistics.median(lat) * 1e3, percentile(lat, 0.99) * 1e3
            print("%-6s %-7s %9.2f %10.3g | %9.3f %-8s %9.3f %-8s %9.3f | %9.0f %9.0f %6.2fx" % (
                scale, name, opened, scene.metadata()["instance_count"], median, goal(median, 5), p99, goal(p99, 50),
                max(lat) * 1e3, one, eight, eight / one))
            del scene
    return 0


if __name__ == "__main__":
    sys.exit(main())
