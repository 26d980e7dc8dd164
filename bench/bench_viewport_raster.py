"""Viewport point pick and raster on warm scenes of the GDSII corpus.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_viewport_raster.py [--scales 0.05,1] [--corpus-root DIR]

For each scale (default 0.05, a few seconds) the corpus of flat, array-heavy and path-heavy
files is made with KLayout (or reused) and each file is opened once as a scene. Then, per file:
pick latency (median and 99th percentile over random points of the chip), the time to raster
the whole chip at 1024 x 1024 pixels (four 512 x 512 tiles, filled mode) with the status of the
tiles beside the goal (at most 100 ms, every tile with pixels: status 1), and the throughput of 8 Python threads against one on 256 x 256 tiles of random windows
and on picks. KLayout has no comparable request in batch mode, so no peer is timed.
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import best_time, thread_throughput  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = ("flat.gds", "arrays.gds", "paths.gds")


def corpus_script():
    """make_corpus.py beside the checkout (of the main tree or of a worktree below it)."""
    for up in (("..", ".."), ("..", "..", "..")):
        path = os.path.join(HERE, *up, "shared", "bench", "make_corpus.py")
        if os.path.exists(path):
            return os.path.abspath(path)
    return None


def corpus(scale, root):
    directory = os.path.join(root, "quarvane_gds_corpus_%s" % scale)
    if all(os.path.exists(os.path.join(directory, f)) for f in FILES):
        return directory
    script = corpus_script()
    if not shutil.which("klayout") or not script:
        return None
    os.makedirs(directory, exist_ok=True)
    subprocess.run(["klayout", "-b", "-r", script, "-rd", "out=" + directory, "-rd", "scale=" + str(scale),
                    "-rd", "only=flat,arrays,paths"], check=True, capture_output=True)
    return directory


def raster_tile(scene, window, size, at, content):
    x0, y0, x1, y1 = window
    return scene.raster(viewport_world_x0=x0, viewport_world_y0=y0, viewport_world_x1=x1, viewport_world_y1=y1,
                        generation=0, content_width=content, content_height=content, viewport_width=size,
                        viewport_height=size, viewport_pixel_x=at[0], viewport_pixel_y=at[1], effective_dpr=1.0,
                        display_mode="filled", max_depth=0, hidden_layers=None)


def status_of(packet):
    return struct.unpack_from("<I", packet, 56 + 68)[0]


def whole_chip(scene, bounds):
    """Seconds for the four 512 x 512 tiles of a 1024 x 1024 view, and their statuses."""
    statuses = []

    def run():
        statuses.clear()
        for ty in (0, 512):
            for tx in (0, 512):
                statuses.append(status_of(raster_tile(scene, bounds, 1024, (tx, ty), 512)))

    return best_time(run, repeat=3, budget=10.0), statuses


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def pick_latencies(scene, bounds, count, rng):
    x0, y0, x1, y1 = bounds
    times = []
    hits = 0
    for _ in range(count):
        x, y = rng.uniform(x0, x1), rng.uniform(y0, y1)
        t = time.perf_counter()
        hit = scene.pick(x, y)
        times.append(time.perf_counter() - t)
        hits += hit is not None
    return times, hits


def random_window(bounds, rng):
    x0, y0, x1, y1 = bounds
    side = max(x1 - x0, y1 - y0)
    w = side * 10 ** rng.uniform(-3, 0)
    cx, cy = rng.uniform(x0, x1), rng.uniform(y0, y1)
    return (cx - w / 2, cy - w / 2, cx + w / 2, cy + w / 2)


def throughput(work, threads, seconds):
    """Calls of work(rng) per second over `threads` threads, each with a random source of its own."""
    rngs = [random.Random(k) for k in range(threads)]
    return thread_throughput(lambda k: work(rngs[k]), threads, seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scales", default="0.05", help="comma-separated corpus scales")
    parser.add_argument("--corpus-root", default=tempfile.gettempdir())
    parser.add_argument("--picks", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=1.0, help="per throughput measurement")
    args = parser.parse_args()

    import quarvane as qv

    warnings.simplefilter("ignore")
    tech = qv.basic_technology()
    rng = random.Random(20240601)
    print("%-6s %-11s %9s | %-21s | %-24s %-12s | %-28s" % (
        "scale", "file", "open s", "pick med / p99 ms", "raster 1024^2 ms status", "goal 100 ms", "8 threads / 1: raster, pick"))
    for scale in args.scales.split(","):
        directory = corpus(scale.strip(), args.corpus_root)
        if directory is None:
            print("%-6s klayout and make_corpus.py are needed to make the corpus" % scale)
            continue
        for name in FILES:
            t = time.perf_counter()
            scene = qv.extension._ViewportScene.open(os.path.join(directory, name), technology=tech)
            opened = time.perf_counter() - t
            (bx0, by0), (bx1, by1) = scene.metadata()["bounds"]
            bounds = (bx0, by0, bx1, by1)
            pick_latencies(scene, bounds, 20, rng)  # warm the scene's pages
            times, hits = pick_latencies(scene, bounds, args.picks, rng)
            chip, statuses = whole_chip(scene, bounds)

            def tile(r):
                raster_tile(scene, random_window(bounds, r), 256, (0, 0), 256)

            def pick(r):
                scene.pick(r.uniform(bx0, bx1), r.uniform(by0, by1))

            tiles = [throughput(tile, n, args.seconds) for n in (1, 8)]
            picks = [throughput(pick, n, args.seconds) for n in (1, 8)]
            if any(s != 1 for s in statuses):
                verdict = "flagged"
            else:
                verdict = "met" if chip <= 0.1 else "%.1fx" % (chip / 0.1)
            print("%-6s %-11s %9.2f | %8.3f / %8.3f  | %8.1f %-15s %-12s | %5.2fx (%6.0f/s), %5.2fx (%7.0f/s)" % (
                scale, name, opened, 1e3 * percentile(times, 0.5), 1e3 * percentile(times, 0.99), 1e3 * chip,
                ",".join("%x" % s for s in statuses), verdict, tiles[1] / tiles[0], tiles[0], picks[1] / picks[0],
                picks[0]))
            print("%-6s %-11s %9s   %d of %d picks hit" % ("", "", "", hits, args.picks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
