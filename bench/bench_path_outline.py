"""The time of a path's outline (µs an outline, best of several runs): the random tables of
path_outline_validity.py (constant-width segment paths, tapers, paths mixing arcs, Bezier curves
and segments; seed 7301) and a long simple meander (200 turns of 170 degrees, 15,102 points:
nothing to redraw, only the test of the ring's simplicity).

    PYTHONPATH=build/python python3 bench/bench_path_outline.py [--count N] [--repeat R]
    python3 bench/bench_path_outline.py --builds A B [--rounds K]
    PYTHONPATH=build/python python3 bench/bench_path_outline.py --dump FILE [--count N] [--seeds S ...]

Each path is built once; a run copies every path of a table (a copy keeps no outline) and asks
for its outline, and the time of the copies alone is taken off. --builds runs this script in a
child for each build folder (each holding the `quarvane` package) in turn, `rounds` times
alternating, and prints the best of every figure for each build side by side. --dump writes every
outline's points of the tables (for the seeds given) and of the meander, to compare two builds
point for point.

Measured on a machine of 15 cores shared with other builds (load 6-8), --builds with the build
before and after a ring of more than 64 points was first proved simple over a grid of cells
about an edge's size (and the pairwise test of a few edges took each box once), three runs of
3-5 rounds of 5-7 runs, the second with the builds' order reversed (µs an outline, before ->
after): constant widths 16.0 / 16.4 / 16.5 -> 15.6 / 16.1 / 16.9, tapers 24.9 / 26.2 / 26.5 ->
24.9 / 25.7 / 27.1, mixed 684 / 701 / 698 -> 692 / 719 / 730 (all within the noise), the
meander 7046 / 7240 / 7030 -> 6626 / 6753 / 6672 (5-7 % less; its sweep's sort and pairs were
about a tenth of its outline). Outlines point for point as before on seeds 7301, 11, 12, 13
and 14 (17,501 outlines, --dump). Where the small rings' time goes (perf, constant widths):
the redraw of crossing rings (70 % of them) about 40 % of the outline, of which the corners'
tests against the ring (point_in_polygon, 12 a piece) and their evaluation a quarter each,
unite_ring a third; the simplicity test 6 %.
"""
import argparse
import json
import math
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def tables(seed, count):
    sys.path.insert(0, HERE)
    import path_outline_validity as v

    constant, tapers, mixed = v.tables(seed, count)
    return ([v.segment_path(*c) for c in constant], [v.segment_path(*c) for c in tapers],
            [v.mixed_path(random.Random(s)) for s in mixed])


def meander():
    import quarvane as q

    path = q.Path((0, 0), 1)
    for k in range(200):
        path.turn(170 if k % 2 else -170, 3, euler_fraction=0)
    return path


def best(run, repeat):
    result = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        run()
        result = min(result, time.perf_counter() - t0)
    return result


def measure(count, repeat):
    constant, tapers, mixed = tables(7301, count)
    rows = {}
    for label, paths in (("constant widths", constant), ("tapers", tapers), ("mixed", mixed)):
        both = best(lambda: [p.copy().to_polygon() for p in paths], repeat)
        alone = best(lambda: [p.copy() for p in paths], repeat)
        rows[label] = (both - alone) / len(paths) * 1e6
    long_path = meander()
    copies = [long_path.copy() for _ in range(3 * repeat)]
    result = math.inf
    for path in copies:
        t0 = time.perf_counter()
        path.to_polygon()
        result = min(result, time.perf_counter() - t0)
    rows["meander (15,102 points)"] = result * 1e6
    return rows


def dump(name, count, seeds):
    out = {}
    for seed in seeds:
        for label, paths in zip(("constant", "tapers", "mixed"), tables(seed, count)):
            for k, path in enumerate(paths):
                try:
                    out["%d %s %d" % (seed, label, k)] = path.to_polygon().vertices.tolist()
                except Exception as e:  # the outline could not be made
                    out["%d %s %d" % (seed, label, k)] = "error: %s" % e
    out["meander"] = meander().to_polygon().vertices.tolist()
    with open(name, "w") as f:
        json.dump(out, f)
    print("%d outlines written to %s" % (len(out), name))


def alternate(builds, rounds, count, repeat):
    figures = {b: {} for b in builds}
    for _ in range(rounds):
        for build in builds:
            env = dict(os.environ, PYTHONPATH=build)
            result = subprocess.run([sys.executable, os.path.abspath(__file__), "--json", "--count", str(count),
                                     "--repeat", str(repeat)], env=env, check=True, capture_output=True, text=True)
            for label, value in json.loads(result.stdout).items():
                figures[build][label] = min(figures[build].get(label, math.inf), value)
    labels = list(figures[builds[0]])
    print("µs an outline, best of %d rounds of %d runs:" % (rounds, repeat))
    print("| table | " + " | ".join(builds) + " |")
    print("|---" * (len(builds) + 1) + "|")
    for label in labels:
        print("| %s | " % label + " | ".join("%.1f" % figures[b][label] for b in builds) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=2000, help="constant-width spines (2000)")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--builds", nargs="+", metavar="FOLDER")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dump", metavar="FILE")
    parser.add_argument("--seeds", type=int, nargs="+", default=[7301])
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.builds:
        alternate(options.builds, options.rounds, options.count, options.repeat)
    elif options.dump:
        dump(options.dump, options.count, options.seeds)
    else:
        rows = measure(options.count, options.repeat)
        if options.json:
            print(json.dumps(rows))
        else:
            for label, value in rows.items():
                print("%s: %.1f µs" % (label, value))


if __name__ == "__main__":
    main()
