"""Offsets and heals beside Shapely (and KLayout when installed): polygon and hole counts.

A seeded random table of layouts (grid cells at several densities, checkerboards, skylines,
cells of lattices turned by 45 degrees and by the 3-4-5 angle, scattered squares of any turn)
is offset by several distances and healed at several sizes. Each result's
polygon and hole counts and its area are set beside those of Shapely's buffers (mitred, limit
5, as the offsetter joins) after a union, and beside KLayout's sized regions (minimum
coherence: polygons touching at a corner stay apart). Printed: the cases whose counts differ,
per family and in total, and the largest relative difference of area.

    PYTHONPATH=build/python python3 bench/bench_offset_validity.py [--list] [--no-klayout]
    PYTHONPATH=build/python python3 bench/bench_offset_validity.py --rounded [--seed S] [--count N]
    PYTHONPATH=build/python python3 bench/bench_offset_validity.py --bars [--seed S] [--count N]

--rounded counts results whose rings, rounded to the grid, are not valid for Shapely (a ring
through itself, or two polygons of one result overlapping): booleans, offsets and heals of
squares and triangles turned by any angle or by 45 degrees, each set against a copy turned and
moved by less than a few grid steps, so that edges run within a step of each other. On
seeds 11 and 12, 1000 sets each (10,000 results a seed), before rounded crossings were made
points of both edges and after: 37 -> 0 and 23 -> 0 invalid results (all of them booleans but
four offsets); no result that was valid changed.

--bars heals random sets of 2 to 5 overlapping bars by +-0.25 and +-0.5 beside Shapely's
heal of their union. Seed 1, 400 sets (1600 heals), before the opening shrank the union and
after: 259 -> 0 heals whose area or polygon and hole counts differed.

Cases whose polygon / hole counts differ (520 cases, seed 59), before the result rings of
offsets and heals were cut apart where they meet, and after:

    family              cases   != Shapely       != Shapely and KLayout
    grid cells           120     21 -> 0           21 -> 0
    checkerboards         40      6 -> 0            6 -> 0
    skyline(s)           120     43 -> 0           43 -> 0
    3-4-5 cells           90     11 -> 0           11 -> 0
    45-degree cells       90     24 -> 24          20 -> 18
    scattered squares     60      9 -> 9            7 -> 7
    all                  520    114 -> 33         108 -> 25

Heals beside Shapely's heal of the union (the table below the family table): before the opening
shrank the union and after, in one run, 52 -> 29 cases differing from Shapely, 44 -> 21 from
both peers (the largest relative area difference 1.0 -> 0.021); offsets unchanged.

KLayout's hole counts differ from Shapely's wherever holes meet their ring or each other at a
point (it joins them), and its heal shrinks the merged region. The 45-degree cells' offsets
fall off the grid, where each of the three rounds the pinches its own way: opening first,
KLayout's polygon counts are ours and Shapely's doubles keep necks the grid pinches to a
point; closing first, the three differ.

Shapely's reading is the reference: rings touching at a point are apart (two polygons meeting
at a corner, a hole meeting its ring at one point stays a hole), and no part has zero width.
Slivers of no area that rounding in doubles leaves in Shapely's results are not counted.
Where points of the offsets fall off the grid (45-degree cells) rounding them may open or close
a touch that is exact in Shapely's doubles; where corners are sharp (scattered squares) the
offsetter squares its mitres off at the limit and GEOS bevels them, so areas and counts may
differ there for reasons other than the rings' validity.
Heal is three offsets of the region the polygons cover (shrink, grow, shrink, or grow, shrink,
grow when closing first), as KLayout sizes its merged region.
"""

import argparse
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

import quarvane as q

try:
    from shapely.geometry import MultiPolygon
    from shapely.geometry import Polygon as ShapelyPolygon
    from shapely.ops import unary_union
except ImportError:  # pragma: no cover - the table needs a peer
    sys.exit("Shapely is needed for this table.")

DBU = 100000


def grid_cells(rng, n, density):
    return [[(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)]
            for x in range(n) for y in range(n) if rng.random() < density]


def checkerboard(n):
    return [[(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)]
            for x in range(n) for y in range(n) if (x + y) % 2 == 0]


def skyline(rng, n):
    """One rectilinear ring: bars of unit width and random height on a common base."""
    ring = [(0, 0)]
    for i in range(n):
        h = rng.choice([0.5, 1, 1.5, 2, 2.5, 3])
        ring += [(i, h), (i + 1, h)]
    ring.append((n, 0))
    return [list(reversed(ring))]


def skylines(rng, n):
    # A skyline and one hanging from above, a random gap apart at their tallest bars: their
    # offsets meet along parts of edges and at corners.
    gap = rng.choice([0.5, 1.0, 1.5])
    hanging = [(x, 6 + gap - y) for x, y in reversed(skyline(rng, n)[0])]
    return skyline(rng, n) + [hanging]


def rotated_cells(rng, n, density, u):
    """Grid cells of a lattice turned to the step u = (c, s): 45 degrees, or 3-4-5."""
    c, s = u
    return [[(round(c * x - s * y, 3), round(s * x + c * y, 3))
             for x, y in ((i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1))]
            for i in range(n) for j in range(n) if rng.random() < density]


def scattered_squares(rng, count, spread):
    """Squares of random size and turn, overlapping: corners of every angle."""
    out = []
    for _ in range(count):
        cx, cy = rng.uniform(0, spread), rng.uniform(0, spread)
        side = rng.uniform(0.8, 2.0)
        a = rng.choice([0, math.pi / 4, rng.uniform(0, math.pi / 2)])
        c, s = math.cos(a) * side / 2, math.sin(a) * side / 2
        out.append([(round(cx + dx * c - dy * s, 3), round(cy + dx * s + dy * c, 3))
                    for dx, dy in ((-1, -1), (1, -1), (1, 1), (-1, 1))])
    return out


def layouts(seed=59):
    rng = random.Random(seed)
    out = []
    for n in (6, 12, 24, 60):
        for density in (0.3, 0.5, 0.7):
            out.append(("grid cells", f"{n}x{n} at {density}", grid_cells(rng, n, density)))
    for n in (3, 5, 10, 20):
        out.append(("checkerboard", f"{n}x{n}", checkerboard(n)))
    for n in (8, 20, 60):
        for k in range(2):
            out.append(("skyline", f"{n} bars #{k}", skyline(rng, n)))
            out.append(("skylines", f"two of {n} bars #{k}", skylines(rng, n)))
    for n in (6, 12, 24):
        for density in (0.3, 0.5, 0.7):
            out.append(("45-degree cells", f"{n}x{n} at {density}",
                        rotated_cells(rng, n, density, (0.5, 0.5))))
            # Side 2.5, offset by 2.5 times the sizes: every point lies on the grid and is
            # exact in doubles.
            out.append(("3-4-5 cells", f"{n}x{n} at {density}",
                        rotated_cells(rng, n, density, (2.0, 1.5))))
    for count, spread in ((6, 4), (20, 8), (60, 15)):
        for k in range(2):
            out.append(("scattered squares", f"{count} in {spread} #{k}", scattered_squares(rng, count, spread)))
    return out


OFFSETS = (-0.5, -0.25, 0.25, 0.5, -0.1, 0.75)
HEALS = (0.25, 0.5, 1.0, -0.5)


def table(seed=59):
    cases = []
    for family, label, rings in layouts(seed):
        scale = 2.5 if family == "3-4-5 cells" else 1.0
        for d in OFFSETS:
            cases.append({"family": family, "label": label, "rings": rings, "op": "offset", "size": d * scale})
        for h in HEALS:
            cases.append({"family": family, "label": label, "rings": rings, "op": "heal", "size": h * scale})
    return cases


def counts_of(geometry):
    parts = list(geometry.geoms) if isinstance(geometry, MultiPolygon) else [geometry]
    parts = [p for p in parts if not p.is_empty and p.area > 1e-9]
    holes = sum(1 for p in parts for h in p.interiors if ShapelyPolygon(h).area > 1e-9)
    return len(parts), holes, sum(p.area for p in parts)


def shapely_result(case):
    def buffer(g, d):
        return g.buffer(d, join_style=2, mitre_limit=5.0)

    polygons = [ShapelyPolygon(r) for r in case["rings"]]
    d = case["size"]
    if case["op"] == "offset":
        if d > 0:
            return counts_of(unary_union([buffer(p, d) for p in polygons]))
        return counts_of(buffer(unary_union(polygons), d))
    return counts_of(buffer(buffer(buffer(unary_union(polygons), -d / 2), d), -d / 2))


def ours(case):
    polygons = [q.Polygon(r) for r in case["rings"]]
    if case["op"] == "offset":
        result = q.offset(polygons, case["size"])
    else:
        result = q.heal(polygons, case["size"])
    return len(result), sum(len(p.holes) for p in result), sum(p.area() for p in result)


KLAYOUT_SCRIPT = r"""
import json, pya
DBU = 100000
cases = json.load(open(CASES))
out = []
for case in cases:
    region = pya.Region()
    region.min_coherence = True
    for ring in case["rings"]:
        region.insert(pya.Polygon([pya.Point(round(x * DBU), round(y * DBU)) for x, y in ring]))
    d = round(case["size"] * DBU)
    if case["op"] == "offset":
        r = region.sized(d)
    else:
        h = d // 2
        r = region.sized(-h)
        r.min_coherence = True
        r = r.sized(d)
        r.min_coherence = True
        r = r.sized(-h)
    r.min_coherence = True
    r.merge()
    polygons = list(r.each())
    out.append([len(polygons), sum(p.holes() for p in polygons), sum(p.area() for p in polygons) / DBU / DBU])
json.dump(out, open(RESULT, "w"))
"""


def klayout_results(cases):
    exe = shutil.which("klayout")
    if not exe:
        return None
    with tempfile.TemporaryDirectory() as folder:
        cases_path = os.path.join(folder, "cases.json")
        result_path = os.path.join(folder, "result.json")
        script = os.path.join(folder, "script.py")
        with open(cases_path, "w") as f:
            json.dump(cases, f)
        with open(script, "w") as f:
            f.write(f"CASES = {cases_path!r}\nRESULT = {result_path!r}\n" + KLAYOUT_SCRIPT)
        run = subprocess.run([exe, "-b", "-r", script], capture_output=True, text=True)
        if run.returncode != 0 or not os.path.exists(result_path):
            print("KLayout failed:", run.stderr[-500:])
            return None
        with open(result_path) as f:
            return [tuple(r) for r in json.load(f)]


def turned_shapes(rng, any_angle):
    out = []
    for _ in range(rng.randint(2, 8)):
        cx, cy = rng.uniform(0, 3), rng.uniform(0, 3)
        side = rng.uniform(0.2, 1.5)
        a = rng.uniform(0, math.pi / 2) if any_angle else math.pi / 4 * rng.randint(0, 1)
        c, s = math.cos(a) * side / 2, math.sin(a) * side / 2
        ring = [(round(cx + dx * c - dy * s, 5), round(cy + dx * s + dy * c, 5))
                for dx, dy in ((-1, -1), (1, -1), (1, 1), (-1, 1))]
        out.append(ring[:3] if rng.random() < 0.3 else ring)
    return out


def rounded_sets(seed, count):
    """Pairs of operand sets: unrelated, or the second a copy of the first turned and moved by a
    few grid steps."""
    rng = random.Random(seed)
    for _ in range(count):
        kind = rng.choice(["any angle", "45 degrees", "near, any angle", "near, 45 degrees"])
        a = turned_shapes(rng, "any" in kind)
        if kind.startswith("near"):
            t = rng.uniform(-0.002, 0.002)
            dx, dy = rng.uniform(-0.003, 0.003), rng.uniform(-0.003, 0.003)
            c, s = math.cos(t), math.sin(t)
            b = [[(round(c * x - s * y + dx, 5), round(s * x + c * y + dy, 5)) for x, y in r] for r in a]
        else:
            b = turned_shapes(rng, "any" in kind)
        yield kind, a, b


def invalid(result):
    shapes = [ShapelyPolygon(p.vertices, p.holes) for p in result]
    if not all(s.is_valid for s in shapes):
        return True
    return any(s.intersection(t).area > 1e-12 for i, s in enumerate(shapes) for t in shapes[i + 1:] if s.intersects(t))


def rounded_table(seed, count):
    rows = {}
    calls = [(f"boolean {op}", lambda a, b, op=op: q.boolean(a, b, op)) for op in "+*-^"]
    calls += [(f"offset {d:+}", lambda a, b, d=d: q.offset(a + b, d)) for d in (0.1, -0.1, 0.0333, -0.0333)]
    calls += [(f"heal {d:+}", lambda a, b, d=d: q.heal(a + b, d)) for d in (0.2, -0.2)]
    for kind, a, b in rounded_sets(seed, count):
        pa, pb = [q.Polygon(r) for r in a], [q.Polygon(r) for r in b]
        for name, call in calls:
            row = rows.setdefault((kind, name), [0, 0])
            row[0] += 1
            row[1] += invalid(call(pa, pb))
    print(f"{'sets':<18} {'call':<14} {'results':>7} {'invalid':>7}")
    for (kind, name), (n, bad) in sorted(rows.items()):
        print(f"{kind:<18} {name:<14} {n:>7} {bad:>7}")
    print(f"all: {sum(r[1] for r in rows.values())} invalid of {sum(r[0] for r in rows.values())}")


def bars_table(seed, count):
    rng = random.Random(seed)
    differs = 0
    for _ in range(count):
        rings = []
        for _ in range(rng.randint(2, 5)):
            x, y = rng.randint(0, 8) * 0.125, rng.randint(0, 8) * 0.125
            w = rng.choice([0.125, 0.25, 0.375, 0.5, 1.0, 1.5])
            h = rng.choice([0.125, 0.25, 0.375, 0.5, 1.0, 1.5])
            rings.append([(x, y), (x + w, y), (x + w, y + h), (x, y + h)])
        for d in (0.25, 0.5, -0.25, -0.5):
            case = {"rings": rings, "op": "heal", "size": d}
            got, ref = ours(case), shapely_result(case)
            differs += got[:2] != ref[:2] or abs(got[2] - ref[2]) > 1e-6
    print(f"heals of overlapping bars differing from Shapely: {differs} of {4 * count}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true", help="print every case that differs")
    parser.add_argument("--no-klayout", action="store_true")
    parser.add_argument("--seed", type=int, default=59)
    parser.add_argument("--rounded", action="store_true", help="validity of results rounded to the grid")
    parser.add_argument("--bars", action="store_true", help="heals of overlapping bars")
    parser.add_argument("--count", type=int, default=1000)
    args = parser.parse_args()
    if args.rounded:
        rounded_table(args.seed, args.count)
        return
    if args.bars:
        bars_table(args.seed, args.count)
        return
    cases = table(args.seed)
    peers = None if args.no_klayout else klayout_results(cases)
    rows = {}
    worst_area = 0.0
    for k, case in enumerate(cases):
        got = ours(case)
        ref = shapely_result(case)
        key = (case["family"], case["op"])
        row = rows.setdefault(key, [0, 0, 0, 0, 0])
        row[0] += 1
        differs = got[:2] != ref[:2]
        row[1] += differs
        if ref[2] > 0:
            worst_area = max(worst_area, abs(got[2] - ref[2]) / ref[2])
        kl_differs = False
        if peers is not None:
            kl_differs = got[:2] != tuple(peers[k][:2])
            row[2] += kl_differs
            row[3] += tuple(peers[k][:2]) != ref[:2]
            row[4] += differs and kl_differs
        area_differs = ref[2] > 0 and abs(got[2] - ref[2]) > 1e-3 * ref[2]
        if args.list and (differs or kl_differs or area_differs):
            kl = f" KLayout {peers[k][0]}/{peers[k][1]}" if peers is not None else ""
            print(f"  {case['op']} {case['size']:+} {case['family']} {case['label']}: "
                  f"ours {got[0]}/{got[1]}, Shapely {ref[0]}/{ref[1]}{kl}; area {got[2]:.4f} / {ref[2]:.4f}")
    print(f"{'family':<18} {'op':<7} {'cases':>5} {'!=Shapely':>9} {'!=KLayout':>9} {'!=both':>6} "
          f"{'KLayout!=Shapely':>16}")
    total = [0, 0, 0, 0, 0]

    def line(family, op, row):
        kl = [row[2], row[4], row[3]] if peers is not None else ["-"] * 3
        print(f"{family:<18} {op:<7} {row[0]:>5} {row[1]:>9} {kl[0]:>9} {kl[1]:>6} {kl[2]:>16}")

    for (family, op), row in sorted(rows.items()):
        line(family, op, row)
        total = [a + b for a, b in zip(total, row)]
    line("all", "", total)
    print(f"largest relative area difference from Shapely: {worst_area:.2e}")


if __name__ == "__main__":
    main()
