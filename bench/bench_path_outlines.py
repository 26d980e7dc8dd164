"""Outlines of segment paths against the bodies of their pieces, measured without the module:
the farthest outline vertex from the spine (in largest half-widths), how far the outline reaches
past the pieces and what their joins allow at each vertex's own width (the miter up to its tip,
at any turn for a negative join_limit; a miter whose tip lies more than join_limit half-widths
along the lines cut there; a disc for round joins), the area of the pieces' bodies the outline
leaves uncovered (nonzero fill, through Shapely's noding), whether the ring crosses itself where
the path does not, whether the viewer meshes it, and whether the outline could be made at all.
KLayout's DPath outline of the constant-width spines is measured the same way where klayout is
installed.

    PYTHONPATH=build/python python3 bench/bench_path_outlines.py [count] [--save F] [--against F]
    PYTHONPATH=build/python python3 bench/bench_path_outlines.py corpus [scale] [--save F] [--against F]

The second form writes KLayout's path corpus (../shared/bench/make_corpus.py) and counts, per
join, the outlines of its spines the viewer refuses (only rings that cross themselves are
opened: the viewer meshes simple ones directly). --save writes a digest of every outline, and
--against, given such a file from another build, counts the outlines that differ from it and
how their uncovered areas changed (on the corpus only the changed ones are measured, in the
run given --against).

Tables: tapers from 1 to 2.5 over a 10 µm piece and a short second piece turning back
(join_limit 1), then a random sweep of 2 to 7 point spines (widths 0.2-5, tapers and constant
widths, every join).

Measured, before -> after the slanted lines of tapers were joined on the lines of each vertex's
own width (outer bevels and miters), kept their inner crossings only on both pieces and where
each piece's corner lies on the other, passed short pieces by only where their tapered halves lie
on the bodies around them, and an outer bevel before a short piece took in the next piece's
corner. The taper table's farthest vertex is 1.25 µm (the largest half width) in every
cell, before and after. The random sweep (700 spines, 70 per row), largest reach in half-widths
of the larger end width, largest reach past what the joins allow (µm), cases leaving more than
0.01 µm² uncovered (largest):

| widths, join | largest reach | past its joins | uncovered > 0.01 | largest uncovered |
| --- | --- | --- | --- | --- |
| taper, 0 | 1.00 -> 1.00 | 0.001 -> 0.001 | 10 -> 1 | 1.465 -> 0.370 |
| taper, 1 | 3.09 -> 1.32 | 5.067 -> 0.001 | 7 -> 0 | 1.081 -> 0.000 |
| taper, 2 | 1.97 -> 1.97 | 1.218 -> 0.001 | 11 -> 0 | 2.144 -> 0.000 |
| taper, round | 1.00 -> 1.00 | 0.001 -> 0.001 | 5 -> 0 | 0.313 -> 0.000 |
| taper, -1 (miter) | 10.06 -> 1418.57 | 1.555 -> 0.001 | 6 -> 0 | 0.307 -> 0.000 |
| constant, 1 | 1.41 -> 1.41 | 0.001 -> 0.001 | 5 -> 4 | 0.129 -> 0.042 |
| constant, 0 / 2 / round / -1 | 1.00 / 2.21 / 1.00 / 1883.31, unchanged | 0.001 / 0.001 / 0.001 / 0.007 | 5 / 2 / 4 / 2, unchanged | unchanged |

A negative join_limit never bevels: the miter of the vertex's own width reaches as far as its
turn takes it (1418.57 half-widths is the tip at a 179.9° turn; the constant-width miters reach
1883.31). Rings crossing themselves where the path does not: taper join 1 1 -> 0, round 2 -> 1,
all others 0; the viewer meshed every ring. Outlines changed: 1 of 350 constant-width ones (the
bevel before a short piece, 0.127 µm² less uncovered) and 168 of 350 tapers, none of which
lost more than 0.005 µm² of coverage (at most 0.0012 µm²).

The corpus at scale 1 (100,000 spines, all of constant width), before -> after: every outline
of every join byte-identical (0 of 500,000 changed); rings crossing themselves 58,146 / 58,500 /
58,146 / 58,146 / 58,517 for joins -1 / 0 / 1 / 2 / round, as before; refused 0 -> 0.

Measured, before -> after a flat cap whose piece is short ran out around the part of another
piece that sticks out past the cap's line (the pieces' lines crossing ahead of that piece's
corner), constant widths only: cases leaving more than 0.01 µm² uncovered per join -1 / 0 / 1 /
2 / round 2 / 5 / 4 / 2 / 4 -> 0 / 3 / 2 / 1 / 1 (17 -> 7; more than 0.06 µm²: 6 -> 1), largest
0.196 -> 0.079 µm² (a line passing two short pieces by, past the later piece's corner, at join
0). Outlines changed: 13 of 350 constant-width ones, each covering more (by 0.001 to 0.192 µm²),
no taper; no ring crossing itself, none refused. The corpus at scale 1: 2,765 of 500,000
outlines changed (553 spines, every join), each covering more (by 0.00004 to 0.51 µm²); rings
crossing themselves as before, refused 0 -> 0.

Measured, before -> after a line passed a short tapered piece by (forward or back) only where
the corners its crossing cuts off, the earlier piece's end and the later one's start, lie on that
piece or the piece beyond, and an outer bevel of constant widths ran out around the part of a
later (or earlier) piece that sticks out past its cut, as flat caps do (only where no other loop
of the ring covers that part). The sweep of 700: tapers leaving more than 0.01 µm² uncovered 1 ->
0 (largest 0.370 -> 0.000; one outline changed, covering 0.369 µm² more); constant widths 7 / 1
(> 0.01 / > 0.06 µm²) as before, largest 0.079, one outline changed (0.005 µm² more covered).
A sweep of 6000 spines (same seed): tapers > 0.01 per join -1 / 0 / 1 / 2 / round 1 / 4 / 6 / 2 /
1 -> 0 / 2 / 0 / 0 / 0, largest 0.815 -> 0.117; constant widths 82 -> 76 (join 0 27 -> 23, join
1 17 -> 15), largest 0.485 as before; changed 12 constant-width outlines, each covering more (up
to 0.061 µm²), and 17 tapers, 15 covering more (up to 0.814 µm²), two less by 0.000004 and 0.00015
µm² (a pass-by whose cut corner lay 0.02 µm off the bodies now folds). Reach, reach past the
joins, rings crossing themselves and viewer refusals unchanged in both. The corpus at scale 1:
1 of 500,000 outlines changed (join 0, 0.013 µm² more covered), rings crossing themselves as
before, refused 0 -> 0.

KLayout's DPath outlines of the 350 constant-width spines reach 1.41 half-widths and leave more than
0.01 µm² uncovered in 112 of them."""
import argparse
import hashlib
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


def join_parts(spine, w0, w1, join):
    """What the joins may add to the pieces' bodies, at each vertex's own width: the miter up to
    its tip (a negative join_limit never bevels, so at any turn), a miter whose tip lies more than
    join_limit half-widths along the lines cut there, a disc for round joins."""
    n = len(spine) - 1
    half = [(w0 + (w1 - w0) * k / n) / 2 for k in range(n + 1)]
    parts = []
    for i in range(1, n):
        (px, py), (vx, vy), (qx, qy) = spine[i - 1], spine[i], spine[i + 1]
        la, lb = math.hypot(vx - px, vy - py), math.hypot(qx - vx, qy - vy)
        a, b = ((vx - px) / la, (vy - py) / la), ((qx - vx) / lb, (qy - vy) / lb)
        cross, dot, h = a[0] * b[1] - a[1] * b[0], a[0] * b[0] + a[1] * b[1], half[i]
        if join == "round":
            parts.append(Point(vx, vy).buffer(h, 64))
            continue
        if cross == 0:
            continue
        side = -1 if cross > 0 else 1
        na, nb = (-a[1] * side, a[0] * side), (-b[1] * side, b[0] * side)
        ca, cb = (vx + na[0] * h, vy + na[1] * h), (vx + nb[0] * h, vy + nb[1] * h)
        tangent = math.tan(abs(math.atan2(cross, dot)) / 2)
        if join < 0 or tangent <= join:
            f = h / (1 + na[0] * nb[0] + na[1] * nb[1])
            parts.append(Polygon([(vx, vy), ca, (vx + (na[0] + nb[0]) * f, vy + (na[1] + nb[1]) * f), cb]))
        else:
            e = join * h
            parts.append(Polygon([(vx, vy), ca, (ca[0] + a[0] * e, ca[1] + a[1] * e),
                                  (cb[0] - b[0] * e, cb[1] - b[1] * e), cb]).buffer(0))
    return parts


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


def measure(ring, spine, pieces, folder=None, joins=None):
    """joins: the parts join_parts gives; the outline's reach past them and the pieces is then
    measured too (as the least distance to a part: GEOS's union of these parts can lose a tip)."""
    line = LineString(spine)
    reach = max(line.distance(Point(x, y)) for x, y in ring)
    covered = nonzero_fill(ring)
    uncovered = unary_union(pieces).difference(covered).area
    out = {"reach": reach, "uncovered": uncovered, "simple": simple(ring)}
    if joins is not None:
        parts = list(pieces) + list(joins)
        out["beyond"] = max(min(part.distance(Point(x, y)) for part in parts) for x, y in ring)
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


def digest(ring):
    return hashlib.sha1(repr(ring).encode()).hexdigest()[:16]


def compare(saved, now, label):
    """Outlines that changed against a digest file written by --save from another build, split by
    constant width and taper, with how their uncovered area changed where both runs measured it."""
    with open(saved) as f:
        before = json.load(f)
    changed = {}
    for key, (value, uncovered) in now.items():
        if key not in before or before[key][0] == value:
            continue
        kind = key.split(" ")[1]
        row = changed.setdefault(kind, [0, math.inf, -math.inf, 0, 0])
        row[0] += 1
        if uncovered is not None and before[key][1] is not None:
            delta = uncovered - before[key][1]
            row[1] = min(row[1], delta)
            row[2] = max(row[2], delta)
            row[3] += before[key][1] <= 0.01
            row[4] += uncovered > before[key][1] + 0.005
    print("\n%s against %s: outlines changed (of %d), change of their uncovered area (µm², least / most),"
          " changed ones that covered their pieces before, changed ones that lost more than 0.005 µm²:"
          % (label, saved, len(now)))
    for kind, (count, low, high, covered, worse) in sorted(changed.items()):
        spread = "%+.4f / %+.4f" % (low, high) if low <= high else "not measured"
        print("  %s: %d changed, %s, %d covered before, %d worse" % (kind, count, spread, covered, worse))
    if not changed:
        print("  none")


def sweep(count, save=None, against=None):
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
    digests = {}
    with tempfile.TemporaryDirectory() as folder:
        for index, (spine, w0, w1, join) in enumerate(cases):
            kind = ("taper" if w1 != w0 else "constant") + ", join %s" % join
            s = summary.setdefault(kind, {"cases": 0, "failed": 0, "crossing": 0, "viewer": 0, "uncovered": 0,
                                          "uncovered_max": 0.0, "reach": 0.0, "beyond": 0.0})
            s["cases"] += 1
            ring, error = ours(spine, w0, w1, join)
            key = "%d %s %s" % (index, "taper" if w1 != w0 else "constant", join)
            if ring is None:
                s["failed"] += 1
                digests[key] = (None, None)
                worst.setdefault(kind + " failed", (spine, w0, w1, join, error))
                continue
            pieces = bodies(spine, w0, w1)
            m = measure(ring, spine, pieces, folder, join_parts(spine, w0, w1, join))
            digests[key] = (digest(ring), m["uncovered"])
            reach = m["reach"] / (max(w0, w1) / 2)
            if reach > s["reach"]:
                s["reach"] = reach
                worst[kind + " reach"] = (spine, w0, w1, join, round(reach, 2))
            if m["beyond"] > s["beyond"]:
                s["beyond"] = m["beyond"]
                worst[kind + " beyond its joins"] = (spine, w0, w1, join, round(m["beyond"], 3))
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
    print("Random spines (%d; seed 20260601): largest reach in half-widths (of the larger end width),"
          % count)
    print("largest reach past the pieces and what their joins allow (µm), cases leaving more than 0.01 µm²")
    print("uncovered (largest), rings crossing themselves where the path does not, rings the viewer")
    print("refuses, outlines that could not be made:\n")
    print("| widths | cases | largest reach | past its joins | uncovered > 0.01 | largest uncovered | crossing |"
          " viewer refuses | fails |")
    print("|---|---|---|---|---|---|---|---|---|")
    for kind, s in sorted(summary.items()):
        print("| %s | %d | %.2f | %.3f | %d | %.3f | %d | %d | %d |" % (
            kind, s["cases"], s["reach"], s["beyond"], s["uncovered"], s["uncovered_max"], s["crossing"],
            s["viewer"], s["failed"]))
    print()
    for key, value in sorted(worst.items()):
        print(key, value)
    if save:
        with open(save, "w") as f:
            json.dump(digests, f)
    if against:
        compare(against, digests, "Sweep")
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


def corpus(scale, save=None, against=None):
    """Outlines of the corpus' path spines (caps left out), per join: rings crossing themselves and
    rings the viewer refuses (only rings that cross themselves are opened: the viewer meshes simple
    ones directly). With --against, the changed outlines' uncovered areas are measured in this
    run (measuring all of them takes long); --save records them for the changed keys of the file
    given to --against, so that running the other build with --save then --against the first
    gives both sides."""
    # The shared files sit beside the project's folder.
    here = os.path.dirname(os.path.abspath(__file__))
    script = os.path.join(here, "..", "..", "shared", "bench", "make_corpus.py")
    if not KLAYOUT or not os.path.exists(script):
        print("klayout or the corpus script is not available")
        return
    before = {}
    if against:
        with open(against) as f:
            before = json.load(f)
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
        digests = {}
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
                key = "%d constant %s" % (k, join)
                if ring is None:
                    refused.append((k, error))
                    digests[key] = (None, None)
                    continue
                value, uncovered = digest(ring), None
                if key in before and before[key][0] != value:
                    uncovered = measure(ring, points, bodies(points, width, width))["uncovered"]
                digests[key] = (value, uncovered)
                if len(ring) >= 3 and not simple(ring):
                    crossing += 1
                    if not viewer_opens(ring, folder):
                        refused.append(k)
            print("join %s: %d crossing, %d refused %s" % (join, crossing, len(refused), refused[:10]))
    if save:
        with open(save, "w") as f:
            json.dump(digests, f)
    if against:
        compare(against, digests, "Corpus")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", nargs="?", default="700",
                        help="the number of random spines of the sweep (700), or 'corpus' for KLayout's path corpus")
    parser.add_argument("scale", nargs="?", default="1", help="the corpus scale (1: 100,000 spines)")
    parser.add_argument("--save", metavar="FILE", help="write a digest of every outline (and its uncovered area)")
    parser.add_argument("--against", metavar="FILE",
                        help="count the outlines that differ from those of a file --save wrote (another build)")
    options = parser.parse_args()
    if options.what == "corpus":
        corpus(options.scale, options.save, options.against)
    else:
        taper_table()
        sweep(int(options.what), options.save, options.against)
