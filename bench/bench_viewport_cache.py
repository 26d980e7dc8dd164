"""Opening layouts through the viewport cache: cold and warm opens, the assets packet and the
sizes of the cache files, beside load_layout of the same files.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_viewport_cache.py [--scales 0.1,1,10] [--corpus-root DIR]

For each scale the KLayout corpus (flat, array-heavy and path-heavy GDSII) is made or reused.
Each figure comes from a fresh process: the cold open reads the layout, builds the scene and
publishes its sidecar (and, for a flat heavy layout, its direct field) into an empty cache
folder; the warm open maps the published sidecar and, for a flat heavy layout, reads and checks
every value of the stored direct field (its digest alone is a byte-serial pass, so this part of a
warm open grows with the field's size: about 100 ms for 67 MB); the assets packet is built on the
warm scene, twice (the first build also reads and checks the chunks it touches), beside the same
packet of the scene held in memory (no cache), then a query of the whole top cell, twice. Beside
the cold open, KLayout's read of the same file (in a process of its own) and the goal: a cold
open within twice that read, with a peak RSS no higher than KLayout's. The default run (scale
0.1) takes seconds; larger scales
need minutes and disk for the corpus (--no-memory skips the in-memory peer).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

CORPUS_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "bench", "make_corpus.py")
FILES = ("flat.gds", "arrays.gds", "paths.gds")

OPEN = """
import sys, time, warnings, quarvane as qv
warnings.simplefilter("ignore")
qv.config.default_technology = qv.basic_technology()
best = float("inf")
for _ in range(int(sys.argv[3])):
    t = time.perf_counter(); s = qv.extension._ViewportScene.open(sys.argv[1], cache_dir=sys.argv[2]); dt = time.perf_counter() - t
    best = min(best, dt)
m = s.metadata()
t = time.perf_counter(); packet = s.assets(); assets = time.perf_counter() - t
t = time.perf_counter(); s.assets(); again = time.perf_counter() - t
(x0, y0), (x1, y1) = m["bounds"]
view = dict(viewport_width=800.0, viewport_height=600.0, min_cell_pixels=1.0)
t = time.perf_counter(); s.query(x0, y0, x1, y1, **view); query = time.perf_counter() - t
t = time.perf_counter(); s.query(x0, y0, x1, y1, **view); query_again = time.perf_counter() - t
import resource
print(best, assets, len(packet), int(m["cache_hit"]), int(m["direct_field_cache_hit"]), m["direct_field_plane_count"],
      again, query, query_again, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
"""
KLAYOUT_READ = """
import time, pya
t = time.perf_counter(); l = pya.Layout(); l.read(path); dt = time.perf_counter() - t
import resource; print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
"""
MEMORY = """
import sys, time, warnings, quarvane as qv
warnings.simplefilter("ignore")
qv.config.default_technology = qv.basic_technology()
s = qv.extension._ViewportScene.open(sys.argv[1], cache_dir="")
t = time.perf_counter(); s.assets(); print(time.perf_counter() - t)
"""
LOAD = """
import sys, time, quarvane.extension as q
t = time.perf_counter(); c = q.load_layout(sys.argv[1]); print(time.perf_counter() - t)
"""


def run(*arguments):
    proc = subprocess.run([sys.executable, "-c", *arguments], capture_output=True, text=True)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        raise RuntimeError((proc.stderr.strip().splitlines() or ["failed"])[-1])
    return lines[-1].split()


def klayout_read(path, folder):
    """Seconds and peak RSS (MB) of KLayout's read of `path`, or None without KLayout."""
    if shutil.which("klayout") is None:
        return None
    script = os.path.join(folder, "klayout_read.py")
    with open(script, "w") as f:
        f.write(KLAYOUT_READ)
    proc = subprocess.run(["klayout", "-b", "-r", script, "-rd", "path=" + path], capture_output=True, text=True)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return None
    seconds, rss = lines[-1].split()
    return float(seconds), float(rss)


def corpus_for(scale, root):
    corpus = os.path.join(root, "quarvane_gds_corpus_%s" % scale)
    if not all(os.path.exists(os.path.join(corpus, f)) for f in FILES):
        if shutil.which("klayout") is None:
            raise RuntimeError("klayout is needed to make the corpus")
        os.makedirs(corpus, exist_ok=True)
        subprocess.run(["klayout", "-b", "-r", CORPUS_SCRIPT, "-rd", "out=" + corpus, "-rd", "scale=" + scale,
                        "-rd", "only=flat,arrays,paths"], check=True, capture_output=True)
    return corpus


def folder_bytes(folder, suffix):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder) if n.endswith(suffix))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scales", default="0.1", help="comma-separated corpus scales, e.g. 0.1,1,10")
    parser.add_argument("--corpus-root", default=tempfile.gettempdir())
    parser.add_argument("--warm-repeat", type=int, default=5)
    parser.add_argument("--no-memory", action="store_true", help="skip the assets packet of the in-memory scene")
    args = parser.parse_args()
    header = "%-6s %-11s %8s | %9s %9s %7s | %-14s %-14s | %9s | %9s %9s %9s | %9s %9s | %9s %9s | %s" % (
        "scale", "file", "MB", "load s", "cold s", "cold/ld", "cold/KL goal 2", "RSS/KL goal 1", "warm ms",
        "assets ms", "again ms", "memory ms", "query ms", "again ms", "qlvs MB", "qlvl MB", "packet KB")
    print(header)
    print("-" * len(header))
    warm_times = {}
    for scale in args.scales.split(","):
        corpus = corpus_for(scale, args.corpus_root)
        for name in FILES:
            path = os.path.join(corpus, name)
            cache = tempfile.mkdtemp(prefix="bench_viewport_cache_")
            try:
                load = float(run(LOAD, path)[0])
                try:
                    cold = run(OPEN, path, cache, "1")
                except RuntimeError as error:
                    print("%-6s %-11s %8.2f | %9.3f  open failed: %s" % (
                        scale, name, os.path.getsize(path) / 1e6, load, str(error)[-90:]))
                    continue
                warm = run(OPEN, path, cache, str(args.warm_repeat))
                assert warm[3] == "1", "the warm open missed the cache"
                cold_s, warm_s, assets_s, packet = float(cold[0]), float(warm[0]), float(warm[1]), int(warm[2])
                again_s, query_s, query_again_s = float(warm[6]), float(warm[7]), float(warm[8])
                memory = "%9s" % "-" if args.no_memory else "%9.1f" % (float(run(MEMORY, path)[0]) * 1e3)
                peer = klayout_read(path, cache)
                versus = rss = "--"
                if peer:
                    versus = "%.2fx %s" % (cold_s / peer[0], "met" if cold_s <= 2 * peer[0] else "missed")
                    rss = "%.2fx %s" % (float(cold[9]) / peer[1], "met" if float(cold[9]) <= peer[1] else "missed")
                warm_times.setdefault(name, []).append((scale, warm_s))
                print("%-6s %-11s %8.2f | %9.3f %9.3f %6.2fx | %-14s %-14s | %9.2f | %9.1f %9.1f %s | %9.1f %9.1f | %9.2f %9.2f | %d" % (
                    scale, name, os.path.getsize(path) / 1e6, load, cold_s, cold_s / load, versus, rss, warm_s * 1e3,
                    assets_s * 1e3, again_s * 1e3, memory, query_s * 1e3, query_again_s * 1e3,
                    folder_bytes(cache, ".qlvs") / 1e6,
                    folder_bytes(cache, ".qlvl") / 1e6, packet // 1024))
            finally:
                shutil.rmtree(cache, ignore_errors=True)
    if len(args.scales.split(",")) > 1:
        print("\nwarm open by scale (ms):")
        for name, rows in warm_times.items():
            print("  %-11s %s" % (name, "  ".join("%s: %.2f" % (s, t * 1e3) for s, t in rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
