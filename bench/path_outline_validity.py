"""Path outlines that cross themselves where a simple one exists, measured without the module.

A seeded random table of constant-width spines (2 to 7 points, widths 0.2-5 µm, every join:
-1, 0, 1, 2 and "round"), beside a table of tapers and one of paths mixing arcs, Bezier curves and
segments, is drawn by the module. Each outline is read as integers of the database grid and
checked with Shapely: whether its ring is simple, how much of its pieces' bodies (the rectangles,
or trapezoids, of the segments, united by Shapely) its nonzero fill leaves uncovered, and whether
those bodies unite into one polygon without holes. KLayout's DPath outline (its default miter
joins) of every constant-width spine is checked the same way where klayout is installed.

    PYTHONPATH=build/python python3 bench/path_outline_validity.py [--count N] [--seed S]
        [--save F] [--against F] [--time]

Printed per table and join: cases, outlines crossing themselves (where KLayout's is simple, and
where the bodies unite into a simple polygon), outlines leaving more than 0.001 µm² of their
bodies uncovered and the largest such area, outlines that could not be made. --save writes
every outline's points, and --against, given such a file from another build, counts the
outlines that differ from it: those that were simple before and those that were not, with how
much more or less of their bodies they cover and how far their areas moved. --time times the
outlines of the tables (build and outline of every path, best of 5).

Measured on seed 7301 (2,000 constant-width spines, 400 a join; 1,000 tapers; 500 mixed
paths), before -> after a ring crossing or touching itself was redrawn as the union of what it
winds around and the bodies of the pieces it leaves partly out, where that union is one polygon
without holes:

| table | crossing | crossing where KLayout's is simple | crossing where the bodies unite simply | uncovered > 0.001 µm² (largest) |
| --- | --- | --- | --- | --- |
| constant widths | 1406 -> 26 | 194 -> 0 | 1254 -> 4 | 43 -> 6 (0.880 -> 0.257) |
| tapers | 760 -> 18 | (KLayout has no tapers) | 674 -> 1 | 4 -> 3 (0.375 -> 0.375) |
| arcs, Bezier curves, segments | 376 -> 96 | | | |

The outlines still crossing enclose a hole: the path loops round it, or its joins (miter tips)
close round a gap beside its bodies, so no ring without holes draws them (the 4 + 1 above are of
this kind; KLayout's outlines of the 26 constant-width ones cross themselves too). The outlines still leaving
more than 0.001 µm² of their bodies out are simple ones, unchanged (a flat cap or a line passing
a short piece by cuts a corner off; 0.257 µm² is a round-joined path's piece behind its start),
and 1 constant and 2 tapered ones that crossed and still leave what they left before (0.001,
0.375 and 0.046 µm², the last 0.0002 µm² more), their pieces' corners and sides lying inside the
old ring where it cuts them. Against
the outlines before: none of the 958 simple ones changed (point for point); the 2,402 that
crossed and changed are all simple now; none covers less of its bodies than before by more than
0.0006 µm², 0.88 µm² more at most. Of the old ring's nonzero fill the new outlines leave out up to
0.24 µm², all of it slivers under a grid step wide along miter spikes 1 mm long (join_limit -1 at
a turn of 179.7 degrees), whose edges the crossing rounded to the grid turns. KLayout's outlines
of the constant-width spines: 767 of 2000 simple, 746 leave more than 0.001 µm² of their bodies
out (KLayout cuts the corner of a piece beside a short one).

KLayout's path corpus (../shared/bench/make_corpus.py at scale 0.05: 5,000 spines, join -1):
outlines crossing themselves 2900 -> 2040, of them where KLayout's outline is simple 172 -> 0 and
where the bodies unite simply 832 -> 7 (joins closing round a gap); bench_path_outlines.py
corpus 0.05 --against: 4,277 of 25,000 outlines changed (every join), the viewer refuses none.

Speed (--time, µs of outline a path, best of 7, on a machine shared with other builds, two runs
each): constant widths 5.8 / 8.7 -> 15.9 / 16.3, tapers 9.0 / 13.7 -> 25.4 / 25.6, mixed paths
633 / 656 -> 676 / 695; the simple meander of 15,102 points 4.8 ms -> 6.8 / 7.3 ms (the test of
the ring's simplicity that every outline now gets)."""
import argparse
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

from shapely.geometry import LinearRing, LineString, Polygon
from shapely.ops import polygonize, unary_union

import quarvane as q

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_path_outlines import winding  # noqa: E402

warnings.filterwarnings("ignore")
KLAYOUT = shutil.which("klayout")
UNIT = 1000  # outline points are read as integers of the 0.001 µm grid
JOINS = [-1, 0, 1, 2, "round"]


def body(start, end, half_start, half_end):
    (x0, y0), (x1, y1) = start, end
    length = math.hypot(x1 - x0, y1 - y0)
    nx, ny = -(y1 - y0) / length, (x1 - x0) / length
    return Polygon([(x0 + nx * half_start, y0 + ny * half_start), (x0 - nx * half_start, y0 - ny * half_start),
                    (x1 - nx * half_end, y1 - ny * half_end), (x1 + nx * half_end, y1 + ny * half_end)])


def bodies(spine, w0, w1):
    """The segments' rectangles (trapezoids for a taper, whose width runs linearly over the
    pieces' indices as a number given to segment makes it), in grid units."""
    n = len(spine) - 1
    half = [(w0 + (w1 - w0) * k / n) / 2 * UNIT for k in range(n + 1)]
    points = [(x * UNIT, y * UNIT) for x, y in spine]
    return [body(points[k], points[k + 1], half[k], half[k + 1]) for k in range(n)]


def nonzero_fill(ring):
    """What a ring covers by the nonzero rule: the faces of the noded ring of nonzero winding."""
    if len(ring) < 3:
        return Polygon()
    lines = unary_union(LineString(list(ring) + [ring[0]]))
    faces = [f for f in polygonize(lines) if f.area > 0]
    filled = [f for f in faces if winding(ring, *f.representative_point().coords[0]) != 0]
    return unary_union(filled) if filled else Polygon()


def uncovered_area(pieces, ring):
    """µm² of the bodies the ring's nonzero fill leaves out, beyond a grid step inside their
    boundary (where rounding to the grid may cut)."""
    inner = unary_union(pieces).buffer(-1, join_style=2)
    return inner.difference(nonzero_fill(ring)).area / UNIT ** 2


def is_simple(ring):
    return len(ring) >= 3 and LinearRing(ring).is_simple


def unites_simply(parts):
    union = unary_union(parts)
    return union.geom_type == "Polygon" and not union.interiors


def grid_ring(vertices):
    return [[round(x * UNIT), round(y * UNIT)] for x, y in vertices]


def random_spine(rng):
    count = rng.randint(2, 7)
    spine = [(0.0, 0.0)]
    angle = 0.0
    for k in range(count - 1):
        if k:
            angle += rng.uniform(-math.pi, math.pi)
        step = math.exp(rng.uniform(math.log(0.1), math.log(10)))
        x, y = spine[-1]
        spine.append((round(x + step * math.cos(angle), 3), round(y + step * math.sin(angle), 3)))
    cleaned = [spine[0]]
    for p in spine[1:]:
        if math.dist(p, cleaned[-1]) > 0.01:
            cleaned.append(p)
    return cleaned if len(cleaned) >= 2 else [(0.0, 0.0), (1.0, 0.0)]


def segment_path(spine, w0, w1, join):
    path = q.Path(spine[0], w0)
    kwargs = {"join_limit": join}
    if w1 != w0:
        kwargs["width"] = w1
    return path.segment(spine[1:], **kwargs)


def mixed_path(rng):
    """Segments, arcs, Bezier curves and turns of random sizes, some of them turning back over
    the path (no bodies: only simplicity and what the fill covers are measured)."""
    width = round(rng.uniform(0.2, 4), 3)
    path = q.Path((0, 0), width)
    for _ in range(rng.randint(2, 5)):
        kind = rng.randrange(4)
        if kind == 0:
            path.segment((round(rng.uniform(-6, 6), 3), round(rng.uniform(-6, 6), 3)), relative=True,
                         join_limit=rng.choice(JOINS))
        elif kind == 1:
            radius = round(rng.uniform(max(0.05, width / 4), 8), 3)
            path.turn(rng.choice((-1, 1)) * rng.uniform(10, 200), radius, euler_fraction=0)
        elif kind == 2:
            path.bezier([(round(rng.uniform(-5, 5), 3), round(rng.uniform(-5, 5), 3)) for _ in range(2)],
                        relative=True)
        else:
            path.arc(rng.uniform(-180, 180), rng.uniform(-180, 180), round(rng.uniform(0.1, 6), 3), euler_fraction=0)
    return path


def tables(seed, count):
    rng = random.Random(seed)
    constant, tapers, mixed = [], [], []
    for k in range(count):
        spine = random_spine(rng)
        w = round(rng.uniform(0.2, 5), 3)
        constant.append((spine, w, w, JOINS[k % len(JOINS)]))
    for k in range(count // 2):
        spine = random_spine(rng)
        tapers.append((spine, round(rng.uniform(0.2, 5), 3), round(rng.uniform(0.2, 5), 3), JOINS[k % len(JOINS)]))
    for k in range(count // 4):
        mixed.append(seed * 1000003 + k)
    return constant, tapers, mixed


def klayout_rings(cases):
    """KLayout's DPath outline of each constant-width spine, in grid units."""
    if not KLAYOUT or not cases:
        return None
    with tempfile.TemporaryDirectory() as folder:
        data, result, script = (os.path.join(folder, n) for n in ("cases.json", "out.json", "outline.py"))
        with open(data, "w") as f:
            json.dump([(spine, w) for spine, w, _, _ in cases], f)
        with open(script, "w") as f:
            f.write("import json, pya\n"
                    "out = []\n"
                    "for spine, width in json.load(open(%r)):\n"
                    "    p = pya.DPath([pya.DPoint(x, y) for x, y in spine], width).polygon()\n"
                    "    out.append([(pt.x, pt.y) for pt in p.each_point_hull()])\n"
                    "json.dump(out, open(%r, 'w'))\n" % (data, result))
        subprocess.run([KLAYOUT, "-b", "-r", script], check=True, capture_output=True)
        with open(result) as f:
            return [[(x * UNIT, y * UNIT) for x, y in ring] for ring in json.load(f)]


def outline_of(make):
    try:
        return grid_ring(make().to_polygon().vertices.tolist()), None
    except Exception as e:  # the outline could not be made
        return None, str(e)[:80]


def measure_table(label, cases, make, parts, join_of, peer=None):
    """Rows per join; returns {key: ring} for --save and a list of per-case records."""
    rows, records = {}, []
    for index, case in enumerate(cases):
        join = join_of(case)
        row = rows.setdefault(join, {"cases": 0, "crossing": 0, "peer simple": 0, "crossing, peer simple": 0,
                                     "bodies simple": 0, "crossing, bodies simple": 0, "uncovered": 0,
                                     "largest": 0.0, "fails": 0})
        row["cases"] += 1
        ring, error = outline_of(lambda: make(case))
        record = {"key": "%s %d" % (label, index), "ring": ring}
        records.append(record)
        if ring is None:
            row["fails"] += 1
            continue
        simple = is_simple(ring)
        record["simple"] = simple
        row["crossing"] += not simple
        pieces = parts(case)
        if peer is not None:
            peer_simple = is_simple(peer[index])
            row["peer simple"] += peer_simple
            row["crossing, peer simple"] += peer_simple and not simple
        if pieces:
            united = unites_simply(pieces)
            row["bodies simple"] += united
            row["crossing, bodies simple"] += united and not simple
            uncovered = uncovered_area(pieces, ring)
            record["uncovered"] = uncovered
            if uncovered > 0.001:
                row["uncovered"] += 1
                row["largest"] = max(row["largest"], uncovered)
    print("\n%s (%d):" % (label, len(cases)))
    columns = ["cases", "crossing", "peer simple", "crossing, peer simple", "bodies simple",
               "crossing, bodies simple", "uncovered", "largest", "fails"]
    print("| join | " + " | ".join(c if c != "uncovered" else "uncovered > 0.001 µm²" for c in columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    total = {c: 0 for c in columns}
    for join in sorted(rows, key=str):
        row = rows[join]
        print("| %s | " % join + " | ".join("%.3f" % row[c] if c == "largest" else str(row[c]) for c in columns) + " |")
        for c in columns:
            total[c] = max(total[c], row[c]) if c == "largest" else total[c] + row[c]
    print("| all | " + " | ".join("%.3f" % total[c] if c == "largest" else str(total[c]) for c in columns) + " |")
    return records


def compare(saved, records):
    """Outlines that differ from those of another build, split by whether they were simple there."""
    with open(saved) as f:
        before = json.load(f)
    changed = {"were simple": [], "crossed": []}
    for r in records:
        old = before.get(r["key"])
        if old is None or old["ring"] == r["ring"]:
            continue
        kind = "were simple" if old.get("simple") else "crossed"
        changed[kind].append((r, old))
    print("\nAgainst %s (%d outlines):" % (saved, len(records)))
    for kind, pairs in changed.items():
        print("  outlines that %s and changed: %d" % (kind, len(pairs)))
        if not pairs:
            continue
        now_simple = sum(1 for r, _ in pairs if r.get("simple"))
        print("    simple now: %d" % now_simple)
        deltas = [r["uncovered"] - o["uncovered"] for r, o in pairs if "uncovered" in r and "uncovered" in o]
        if deltas:
            print("    uncovered area change (µm², least / most): %+.5f / %+.5f" % (min(deltas), max(deltas)))
        grown = []
        for r, o in pairs:
            if r["ring"] and o["ring"]:
                old_fill, new_fill = nonzero_fill(o["ring"]), nonzero_fill(r["ring"])
                grown.append((new_fill.difference(old_fill).area / UNIT ** 2,
                              old_fill.difference(new_fill).area / UNIT ** 2))
        if grown:
            print("    area the new outline adds to the old fill (largest): %.5f µm²; leaves out of it"
                  " (largest): %.5f µm²" % (max(g[0] for g in grown), max(g[1] for g in grown)))
        for r, o in pairs[:3]:
            print("    e.g.", r["key"], "was %d points, now %d" % (len(o["ring"] or []), len(r["ring"] or [])))


def timing(constant, tapers, mixed):
    """Best of 7 runs of building every path of each table and asking for its outline, beside the
    time of building them alone (the outline's own cost is the difference)."""
    def best(run, repeat=7):
        result = math.inf
        for _ in range(repeat):
            t0 = time.perf_counter()
            run()
            result = min(result, time.perf_counter() - t0)
        return result

    rows = [("constant widths", constant, lambda c: segment_path(*c)),
            ("tapers", tapers, lambda c: segment_path(*c)),
            ("arcs, Bezier curves and segments", mixed, lambda s: mixed_path(random.Random(s)))]
    print("\nOutlines (µs a path: build and outline, build alone, the outline's share; best of 7):")
    for label, cases, make in rows:
        both = best(lambda: [make(c).to_polygon() for c in cases])
        alone = best(lambda: [make(c) for c in cases])
        n = len(cases)
        print("  %s (%d): %.1f, %.1f, %.1f" % (label, n, both / n * 1e6, alone / n * 1e6, (both - alone) / n * 1e6))
    long_path = q.Path((0, 0), 1)
    for k in range(200):
        long_path.turn(170 if k % 2 else -170, 3, euler_fraction=0)
    paths = [long_path.copy() for _ in range(20)]
    result = math.inf
    for path in paths:
        t0 = time.perf_counter()
        path.to_polygon()
        result = min(result, time.perf_counter() - t0)
    print("  a meander of 200 turns (%d points): %.2f ms (best of 20)" % (len(long_path.to_polygon().vertices),
                                                                      result * 1e3))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=2000, help="constant-width spines (2000)")
    parser.add_argument("--seed", type=int, default=7301)
    parser.add_argument("--save", metavar="FILE", help="write every outline")
    parser.add_argument("--against", metavar="FILE", help="count the outlines that differ from a saved run")
    parser.add_argument("--time", action="store_true", help="time the outlines of the tables")
    options = parser.parse_args()
    constant, tapers, mixed = tables(options.seed, options.count)
    if options.time:
        timing(constant, tapers, mixed)
        return
    print("Seed %d; klayout: %s" % (options.seed, KLAYOUT or "not installed"))
    peer = klayout_rings(constant)
    records = measure_table("constant widths", constant, lambda c: segment_path(*c),
                            lambda c: bodies(c[0], c[1], c[2]), lambda c: c[3], peer)
    records += measure_table("tapers", tapers, lambda c: segment_path(*c), lambda c: bodies(c[0], c[1], c[2]),
                             lambda c: c[3])
    records += measure_table("arcs, Bezier curves and segments", mixed,
                             lambda rng: mixed_path(random.Random(rng)), lambda c: None, lambda c: "mixed")
    if peer is not None:
        uncovered = 0
        for (spine, w, _, _), ring in zip(constant, peer):
            if uncovered_area(bodies(spine, w, w), ring) > 0.001:
                uncovered += 1
        print("\nKLayout's outlines of the constant-width spines: %d of %d simple, %d leave more than 0.001 µm²"
              " of their bodies uncovered" % (sum(is_simple(r) for r in peer), len(peer), uncovered))
    if options.save:
        with open(options.save, "w") as f:
            json.dump({r["key"]: r for r in records}, f)
    if options.against:
        compare(options.against, records)


if __name__ == "__main__":
    main()
