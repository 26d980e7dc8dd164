"""Outlines of segment paths against the bodies of their pieces, measured without the module:
the farthest outline vertex from the spine (in largest half-widths), the area of the pieces'
bodies the outline leaves uncovered (nonzero fill, through Shapely's noding), whether the ring
crosses itself where the path does not, whether the viewer meshes it, and whether the outline
could be made at all. KLayout's DPath outline of the constant-width spines is measured the same
way where klayout is installed.

    PYTHONPATH=build/python python3 bench/bench_path_outlines.py [count]
    PYTHONPATH=build/python python3 bench/bench_path_outlines.py corpus [scale]

The second form writes KLayout's path corpus (../shared/bench/make_corpus.py) and counts, per
join, the outlines of its spines the viewer refuses (only rings that cross themselves are
opened: the viewer meshes simple ones directly). Measured at scale 1 (100,000 spines), before ->
after the folds around a short piece between right angles the opposite ways were moved off the
other side's fold: join 0 1 -> 0, round 2 -> 0, joins 1, 2 and miters 0 -> 0; the rings that
cross themselves (58,500 with join 0) are as many as before, and the random sweep below is
unchanged.

Tables: tapers from 1 to 2.5 over a 10 µm piece and a short second piece turning back
(join_limit 1), then a random sweep of 2 to 7 point spines (widths 0.2-5, tapers and constant
widths, every join).

Measured (before: the tree whose outlines folded at every sharp turn of short pieces; after: the
slanted lines of tapers cut and runs of short U-turn pieces kept on their crossings). The taper
table's farthest vertex, µm (half width at most 1.25):

| turn | 0.1 | 0.3 | 0.5 | 1 | 2 | 5 µm |
| --- | --- | --- | --- | --- | --- | --- |
| 120° | 8.41 -> 1.25 | 1.25 -> 1.25 | 1.25 -> 1.25 | 1.25 -> 1.25 | 1.25 -> 1.25 | 1.25 -> 1.25 |
| 150° | 8.09 -> 1.25 | 7.05 -> 1.25 | 21.30 -> 1.25 | 1.25 -> 1.25 | 1.25 -> 1.25 | 1.25 -> 1.25 |
| 170° | 7.89 -> 1.25 | 4.89 -> 1.25 | 5.84 -> 1.25 | 13.42 -> 1.25 | 1.25 -> 1.25 | 1.25 -> 1.25 |
| 179° | 7.79 -> 1.25 | 4.50 -> 1.25 | 4.86 -> 1.25 | 7.45 -> 1.25 | 15.09 -> 1.25 | 89.44 -> 1.25 |

The random sweep (700 spines, 70 per row), largest reach in half-widths and the cases leaving more
than 0.01 µm² uncovered (largest), before -> after; no ring of either crossed itself where its path
does not, and the viewer meshed every one:

| widths, join | largest reach | uncovered > 0.01 | largest uncovered |
| --- | --- | --- | --- |
| taper, 0 | 52.83 -> 1.00 | 14 -> 10 | 1.465 -> 1.465 |
| taper, 1 | 407.76 -> 3.09 | 17 -> 7 | 1.606 -> 1.081 |
| taper, 2 | 240.02 -> 1.97 | 14 -> 11 | 0.742 -> 2.144 |
| taper, round | 27.39 -> 1.00 | 5 -> 5 | 0.313 -> 0.313 |
| taper, -1 (miter) | 221.86 -> 10.06 | 13 -> 6 | 1.088 -> 0.307 |
| constant, 0 / 1 / 2 / round | 1.00 / 1.41 / 2.21 / 1.00, unchanged | 5 / 5 / 2 / 4, unchanged | unchanged |
| constant, -1 (miter) | 1883.31, unchanged (a miter at 179.9°) | 2 -> 2 | 0.182 -> 0.182 |

KLayout's DPath outlines of the 350 constant-width spines reach 1.41 half-widths and leave more than
0.01 µm² uncovered in 112 of them."""
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import warnings

from shapely.geometry import LineString, Point, Polygon
from shapely.ops import polygonize, unary_union

import quarvane as q

warnings.filterwarnings("ignore")
KLAYOUT = shutil.which("klayout")
GRID = 0.001


def body(start, end, half_start, half_end):
    (x0, y0), (x1, y1) = start, end
    length = math.hypot(x1 - x0, y1 - y0)
    nx, ny = -(y1 - y0) / length, (x1 - x0) / length
    return Polygon([(x0 + nx * half_start, y0 + ny * half_start), (x0 - nx * half_start, y0 - ny * half_start),
                    (x1 - nx * half_end, y1 - ny * half_end), (x1 + nx * half_end, y1 + ny * half_end)])


def bodies(spine, w0, w1):
    """The pieces' rectangles (trapezoids for a taper; the width runs linearly over the pieces'
    indices, as a number given to segment makes it)."""
    n = len(spine) - 1
    half = [(w0 + (w1 - w0) * k / n) / 2 for k in range(n + 1)]
    return [body(spine[k], spine[k + 1], half[k], half[k + 1]) for k in range(n)]


def winding(ring, x, y):
    w = 0
    n = len(ring)
    for k in range(n):
        (ax, ay), (bx, by) = ring[k], ring[(k + 1) % n]
        if ay <= y < by or by <= y < ay:
            cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
            if by > ay and cross > 0:
                w += 1
            elif by < ay and cross < 0:
                w -= 1
    return w


def nonzero_fill(ring):
    """The region a ring covers with a nonzero winding number: faces of the noded ring."""
    lines = unary_union(LineString(list(ring) + [ring[0]]))
    faces = [f for f in polygonize(lines) if f.area > 0]
    filled = [f for f in faces if winding(ring, *f.representative_point().coords[0]) != 0]
    return unary_union(filled) if filled else Polygon()


def simple(ring):
    from shapely.geometry import LinearRing
    return LinearRing(ring).is_simple


def path_crosses_itself(spine, pieces):
    """Pieces that are not neighbours overlap, or a cap's cross-section runs into another piece's
    body: then no single ring drawn along both sides can avoid crossing itself."""
    for i in range(len(pieces)):
        for j in range(i + 2, len(pieces)):
            if pieces[i].intersection(pieces[j]).area > 1e-9:
                return True
    for cap, others in ((0, pieces[1:]), (-1, pieces[:-1])):
        edge = pieces[cap].exterior.coords
        end = LineString([edge[0], edge[1]]) if cap == 0 else LineString([edge[2], edge[3]])
        if others and end.intersection(unary_union(others)).length > 2 * GRID:
            return True
    return False


def viewer_opens(ring, folder):
    """Writes the outline as a polygon and opens it in the viewer."""
    top = q.Component("TOP")
    top.add((1, 0), q.Polygon(ring))
    name = os.path.join(folder, "outline.gds")
    q.write_layout(name, top)
    try:
        q.extension._ViewportScene.open(name, cache_dir="")
        return True
    except Exception:
        return False


def measure(ring, spine, pieces, folder=None):
    line = LineString(spine)
    reach = max(line.distance(Point(x, y)) for x, y in ring)
    covered = nonzero_fill(ring)
    uncovered = unary_union(pieces).difference(covered).area
    out = {"reach": reach, "uncovered": uncovered, "simple": simple(ring)}
    if folder is not None and not out["simple"]:
        out["viewer"] = viewer_opens(ring, folder)
    return out


def ours(spine, w0, w1, join):
    path = q.Path(spine[0], w0)
    kwargs = {"join_limit": join}
    if w1 != w0:
        kwargs["width"] = w1
    try:
        path.segment(spine[1:], **kwargs)
        return [tuple(v) for v in path.to_polygon().vertices.tolist()], None
    except Exception as e:  # the outline could not be made
        return None, str(e)[:90]


def klayout_outlines(cases):
    """KLayout's DPath outlines of constant-width cases (join as its default miter)."""
    if not KLAYOUT or not cases:
        return {}
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "cases.json")
        result = os.path.join(folder, "out.json")
        script = os.path.join(folder, "outline.py")
        with open(data, "w") as f:
            json.dump(cases, f)
        with open(script, "w") as f:
            f.write(
                "import json, pya\n"
                "cases = json.load(open(%r))\n"
                "out = []\n"
                "for spine, width in cases:\n"
                "    p = pya.DPath([pya.DPoint(x, y) for x, y in spine], width).polygon()\n"
                "    out.append([(pt.x, pt.y) for pt in p.each_point_hull()])\n"
                "json.dump(out, open(%r, 'w'))\n" % (data, result))
        subprocess.run([KLAYOUT, "-b", "-r", script], check=True, capture_output=True)
        with open(result) as f:
            return {k: v for k, v in enumerate(json.load(f))}


def taper_table():
    print("Tapers 1 -> 2.5 over (0,0)-(10,0), then a second piece turning back; join_limit 1;")
    print("farthest outline vertex from the spine (µm; the half width is at most 1.25):\n")
    lengths = (0.1, 0.3, 0.5, 1, 2, 5)
    print("| turn | " + " | ".join("%g" % s for s in lengths) + " |")
    print("|---|" + "---|" * len(lengths))
    worst = 0
    for turn in (120, 150, 170, 179):
        row = []
        for second in lengths:
            theta = math.radians(turn)
            spine = [(0, 0), (10, 0), (10 + second * math.cos(theta), second * math.sin(theta))]
            ring, error = ours(spine, 1, 2.5, 1)
            if ring is None:
                row.append("fails")
                continue
            reach = max(LineString(spine).distance(Point(x, y)) for x, y in ring)
            worst = max(worst, reach)
            row.append("%.2f" % reach)
        print("| %d° | " % turn + " | ".join(row) + " |")
    print("\nlargest: %.2f µm\n" % worst)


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


def sweep(count):
    rng = random.Random(20260601)
    joins = [-1, 0, 1, 2, "round"]
    cases = []
    for k in range(count):
        spine = random_spine(rng)
        w0 = round(rng.uniform(0.2, 5), 3)
        w1 = round(rng.uniform(0.2, 5), 3) if k % 2 else w0
        cases.append((spine, w0, w1, joins[k % len(joins)]))
    summary = {}
    worst = {}
    with tempfile.TemporaryDirectory() as folder:
        for index, (spine, w0, w1, join) in enumerate(cases):
            kind = ("taper" if w1 != w0 else "constant") + ", join %s" % join
            s = summary.setdefault(kind, {"cases": 0, "failed": 0, "crossing": 0, "viewer": 0, "uncovered": 0,
                                          "uncovered_max": 0.0, "reach": 0.0})
            s["cases"] += 1
            ring, error = ours(spine, w0, w1, join)
            if ring is None:
                s["failed"] += 1
                worst.setdefault(kind + " failed", (spine, w0, w1, join, error))
                continue
            pieces = bodies(spine, w0, w1)
            m = measure(ring, spine, pieces, folder)
            reach = m["reach"] / (max(w0, w1) / 2)
            if reach > s["reach"]:
                s["reach"] = reach
                worst[kind + " reach"] = (spine, w0, w1, join, round(reach, 2))
            if m["uncovered"] > 0.01:
                s["uncovered"] += 1
                if m["uncovered"] > s["uncovered_max"]:
                    s["uncovered_max"] = m["uncovered"]
                    worst[kind + " uncovered"] = (spine, w0, w1, join, round(m["uncovered"], 3))
            if not m["simple"] and not path_crosses_itself(spine, pieces):
                s["crossing"] += 1
                worst.setdefault(kind + " crossing", (spine, w0, w1, join))
            if m.get("viewer") is False:
                s["viewer"] += 1
                worst.setdefault(kind + " viewer", (spine, w0, w1, join))
    print("Random spines (%d; seed 20260601): largest reach in half-widths, cases leaving more than" % count)
    print("0.01 µm² uncovered (largest), rings crossing themselves where the path does not, rings the")
    print("viewer refuses, outlines that could not be made:\n")
    print("| widths | cases | largest reach | uncovered > 0.01 | largest uncovered | crossing | viewer refuses | fails |")
    print("|---|---|---|---|---|---|---|---|")
    for kind, s in summary.items():
        print("| %s | %d | %.2f | %d | %.3f | %d | %d | %d |" % (kind, s["cases"], s["reach"], s["uncovered"],
                                                             s["uncovered_max"], s["crossing"], s["viewer"],
                                                             s["failed"]))
    print()
    for key, value in sorted(worst.items()):
        print(key, value)
    constant = [(c[0], c[1]) for c in cases if c[1] == c[2]]
    peer = klayout_outlines(constant)
    if peer:
        reach, uncovered = 0.0, 0
        for k, (spine, w) in enumerate(constant):
            ring = [tuple(p) for p in peer[k]]
            pieces = bodies(spine, w, w)
            m = measure(ring, spine, pieces)
            reach = max(reach, m["reach"] / (w / 2))
            uncovered += m["uncovered"] > 0.01
        print("\nKLayout DPath, the constant-width spines: largest reach %.2f half-widths, %d cases leaving"
              " more than 0.01 µm² uncovered" % (reach, uncovered))


def corpus(scale):
    """Outlines of the corpus' path spines (caps left out), per join, that the viewer refuses."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "bench",
                          "make_corpus.py")
    if not KLAYOUT or not os.path.exists(script):
        print("klayout or the corpus script is not available")
        return
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([KLAYOUT, "-b", "-r", script, "-rd", "out=" + folder, "-rd", "scale=" + scale, "-rd",
                        "only=paths"], check=True, capture_output=True)
        dump = os.path.join(folder, "dump.py")
        spines = os.path.join(folder, "spines.json")
        with open(dump, "w") as f:
            f.write("import json, pya\n"
                    "ly = pya.Layout()\n"
                    "ly.read(%r)\n"
                    "out = []\n"
                    "for c in ly.each_cell():\n"
                    "    for li in ly.layer_indexes():\n"
                    "        for s in c.shapes(li).each():\n"
                    "            if s.is_path():\n"
                    "                out.append(([(p.x, p.y) for p in s.dpath.each_point()], s.dpath.width))\n"
                    "json.dump(out, open(%r, 'w'))\n" % (os.path.join(folder, "paths.gds"), spines))
        subprocess.run([KLAYOUT, "-b", "-r", dump], check=True, capture_output=True)
        with open(spines) as f:
            paths = json.load(f)
        print("Corpus at scale %s: %d path spines; per join, rings crossing themselves and rings the viewer"
              " refuses:\n" % (scale, len(paths)))
        for join in (-1, 0, 1, 2, "round"):
            crossing, refused = 0, []
            for k, (spine, width) in enumerate(paths):
                points = [tuple(spine[0])]
                for p in spine[1:]:
                    if tuple(p) != points[-1]:
                        points.append(tuple(p))
                if len(points) < 2:
                    continue
                ring, error = ours(points, width, width, join)
                if ring is None:
                    refused.append((k, error))
                    continue
                if len(ring) >= 3 and not simple(ring):
                    crossing += 1
                    if not viewer_opens(ring, folder):
                        refused.append(k)
            print("join %s: %d crossing, %d refused %s" % (join, crossing, len(refused), refused[:10]))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "corpus":
        corpus(sys.argv[2] if len(sys.argv) > 2 else "1")
    else:
        taper_table()
        sweep(int(sys.argv[1]) if len(sys.argv) > 1 else 700)
