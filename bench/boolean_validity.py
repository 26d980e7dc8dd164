"""Validity of the booleans of two simple rings, checked independently of the package, on a seeded
random table of the families where rounding to the grid goes wrong: stars, 2-opt rings, lattice
rings, shared edges, touching points, nested and identical copies, collinear bases, slivers,
spikes, tiny rings, rotated copies, far coordinates and a 4-unit grid, under all four operations.

    PYTHONPATH=build/python python3 bench/boolean_validity.py [--cases N] [--seed S] [--before PATH]
        [--jobs J] [--show K]

Every operand is drawn in database units on the grid (so the package takes it as it is); every
result is checked in exact integer arithmetic here (each ring simple, each hole inside its own
outer ring and apart from the other holes, the polygons' interiors apart and their boundaries
meeting at points only), and by Shapely's validity of the whole result moved next to the origin
by whole units (exact there: its predicates are exact on integers in doubles). Its area is
compared with Shapely's boolean of the same operands, within the grid along the boundary.
--before PATH runs the same table on the package imported from PATH (another build) too, and
counts the results valid there that this build changes (beyond where rings start and the order of
holes and polygons).
The table is cut among J child processes (4); each child imports the package from its folder.

Beside the build before results the rounding moved were checked and mended (two seeds, 2*10^5
results each, a quarter of each operation):

    seed   before: invalid   after: invalid   valid before, changed after
    73     33                0                0
    11     32                0                0

Before, the faults were holes outside their outer ring (slivers, 2-opt rings, touching points, far
coordinates), pieces overlapping (slivers, collinear bases, nested copies, tiny rings), rings
through themselves (the 4-unit grid, collinear bases, nested copies) and interiors cut apart by a
hole touching its ring twice (lattice rings, rotated copies, far coordinates). About 0.9% of the
results are pieces of a symmetric difference that share a stretch of edge, opposite ways, where
the grid drew two crossings together: their interiors are apart, which counts as valid here.
"""
import argparse
import hashlib
import json
import math
import os
import subprocess
import sys

OPS = "+*-^"
FAMILIES = ["star", "two_opt", "lattice", "shared_edge", "touching", "nested", "identical", "collinear",
            "sliver", "spike", "tiny", "rotated", "far", "grid4"]
UNIT = 1e-5  # database unit in µm


# ---- operands, in database units on the grid

def snap(v, g):
    return int(round(v / g)) * g


def ring_area2(ring):
    s = 0
    n = len(ring)
    for i in range(n):
        x0, y0 = ring[i]
        x1, y1 = ring[(i + 1) % n]
        s += x0 * y1 - x1 * y0
    return s


def orient(a, b, c):
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])


def on_segment(p, a, b):
    """p lies on the closed segment ab (p collinear with it checked by the caller)."""
    return min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= p[1] <= max(a[1], b[1])


def segments_meet(a, b, c, d):
    d1, d2, d3, d4 = orient(c, d, a), orient(c, d, b), orient(a, b, c), orient(a, b, d)
    if ((d1 > 0) != (d2 > 0)) and d1 != 0 and d2 != 0 and ((d3 > 0) != (d4 > 0)) and d3 != 0 and d4 != 0:
        return True
    return ((d1 == 0 and on_segment(a, c, d)) or (d2 == 0 and on_segment(b, c, d)) or
            (d3 == 0 and on_segment(c, a, b)) or (d4 == 0 and on_segment(d, a, b)))


def simple_ring(ring):
    """No repeated point, no three in a row along one line back on itself, no two edges meeting
    but neighbours at their shared corner."""
    n = len(ring)
    if n < 3 or len(set(ring)) != n or ring_area2(ring) == 0:
        return False
    edges = [(ring[i], ring[(i + 1) % n]) for i in range(n)]
    for i in range(n):
        a, b = edges[i]
        for j in range(i + 1, n):
            c, d = edges[j]
            if j == i + 1 or (i == 0 and j == n - 1):
                # Neighbours share one corner; they must not fold back along each other.
                shared, far1, far2 = (b, a, d) if j == i + 1 else (a, b, c)
                if orient(far1, shared, far2) == 0 and on_segment(far2, far1, shared) or \
                        orient(far1, shared, far2) == 0 and on_segment(far1, shared, far2):
                    return False
                continue
            if segments_meet(a, b, c, d):
                return False
    return True


def rng_ring_simple(ring):
    return len(ring) >= 3 and simple_ring(ring)


def star(rng, cx, cy, r, n):
    pts = []
    for i in range(n):
        t = 2 * math.pi * i / n + rng.uniform(-0.2, 0.2) / n
        rr = r * (1.0 if i % 2 == 0 else rng.uniform(0.2, 0.7))
        pts.append((cx + rr * math.cos(t), cy + rr * math.sin(t)))
    return pts


def two_opt(rng, pts):
    """Untangles a random closed tour by reversing crossing stretches (integer points)."""
    pts = list(pts)
    n = len(pts)
    for _ in range(200):
        changed = False
        for i in range(n):
            for j in range(i + 2, n):
                if i == 0 and j == n - 1:
                    continue
                a, b, c, d = pts[i], pts[i + 1], pts[j], pts[(j + 1) % n]
                if segments_meet(a, b, c, d):
                    pts[i + 1:j + 1] = reversed(pts[i + 1:j + 1])
                    changed = True
        if not changed:
            break
    return pts


def grid_ring(pts, g):
    ring = []
    for x, y in pts:
        p = (snap(x, g), snap(y, g))
        if not ring or ring[-1] != p:
            ring.append(p)
    while len(ring) > 1 and ring[0] == ring[-1]:
        ring.pop()
    return ring


def random_points(rng, n, span, cx=0, cy=0):
    return [(cx + rng.uniform(-span, span), cy + rng.uniform(-span, span)) for _ in range(n)]


def rotated(ring, angle, cx, cy):
    c, s = math.cos(angle), math.sin(angle)
    return [(cx + c * (x - cx) - s * (y - cy), cy + s * (x - cx) + c * (y - cy)) for x, y in ring]


def operands(rng, family, g):
    """Two rings of the family, in units, on the grid g (not yet checked simple)."""
    span = rng.choice([600, 2000, 5000, 25000])
    if family == "star":
        a = star(rng, 0, 0, span, 2 * rng.randint(3, 8))
        b = star(rng, rng.uniform(-span, span) / 2, rng.uniform(-span, span) / 2, span * rng.uniform(0.3, 1),
                 2 * rng.randint(3, 8))
    elif family == "two_opt":
        a = two_opt(rng, grid_ring(random_points(rng, rng.randint(3, 9), span), g))
        b = two_opt(rng, grid_ring(random_points(rng, rng.randint(3, 9), span), g))
    elif family == "lattice":
        step = g * rng.choice([1, 2, 3, 5])
        k = rng.randint(3, 7)
        pts = lambda: [(rng.randint(-k, k) * step, rng.randint(-k, k) * step) for _ in range(rng.randint(3, 8))]
        a, b = two_opt(rng, grid_ring(pts(), g)), two_opt(rng, grid_ring(pts(), g))
    elif family == "shared_edge":
        a = two_opt(rng, grid_ring(random_points(rng, rng.randint(3, 7), span), g))
        if len(a) < 3:
            return None
        i = rng.randrange(len(a))
        p, q = a[i], a[(i + 1) % len(a)]
        side = rng.choice([-1, 1])
        nx, ny = -(q[1] - p[1]), q[0] - p[0]
        t = rng.uniform(0.2, 1.5)
        b = [p, q, (q[0] + side * nx * t + rng.uniform(-span, span) / 4, q[1] + side * ny * t),
             (p[0] + side * nx * t, p[1] + side * ny * t + rng.uniform(-span, span) / 4)][:rng.choice([3, 4])]
    elif family == "touching":
        a = two_opt(rng, grid_ring(random_points(rng, rng.randint(3, 7), span), g))
        if len(a) < 3:
            return None
        i = rng.randrange(len(a))
        p, q = a[i], a[(i + 1) % len(a)]
        if rng.random() < 0.5:
            t = p  # at a corner
        else:
            m = rng.randint(1, 9)
            t = (p[0] + (q[0] - p[0]) * m // 10, p[1] + (q[1] - p[1]) * m // 10)  # near or on an edge
        b = [t] + random_points(rng, rng.randint(2, 5), span, t[0], t[1])
        b = two_opt(rng, grid_ring(b, g))
    elif family == "nested":
        a = two_opt(rng, grid_ring(random_points(rng, rng.randint(3, 8), span), g))
        f = rng.uniform(0.3, 0.99)
        cx, cy = rng.uniform(-span, span) / 10, rng.uniform(-span, span) / 10
        b = [(cx + f * x, cy + f * y) for x, y in a]
    elif family == "identical":
        a = two_opt(rng, grid_ring(random_points(rng, rng.randint(3, 8), span), g))
        b = list(a)
        if rng.random() < 0.5:
            b = b[::-1]
        k = rng.randrange(len(b)) if b else 0
        b = b[k:] + b[:k]
    elif family == "collinear":
        y = snap(rng.uniform(-span, span), g)
        x = sorted(snap(rng.uniform(-span, span), g) for _ in range(4))
        a = [(x[0], y), (x[2], y), (rng.uniform(-span, span), y + rng.choice([-1, 1]) * rng.uniform(g, span))]
        b = [(x[1], y), (x[3], y), (rng.uniform(-span, span), y + rng.choice([-1, 1]) * rng.uniform(g, span))]
    elif family == "sliver":
        def sliver():
            p = (rng.uniform(-span, span), rng.uniform(-span, span))
            q = (rng.uniform(-span, span), rng.uniform(-span, span))
            t = rng.uniform(0, 1)
            w = rng.uniform(0, 3 * g)
            dx, dy = q[0] - p[0], q[1] - p[1]
            length = math.hypot(dx, dy) or 1
            m = (p[0] + t * dx - dy / length * w, p[1] + t * dy + dx / length * w)
            return [p, q, m]
        a, b = sliver(), sliver() if rng.random() < 0.7 else star(rng, 0, 0, span, 6)
    elif family == "spike":
        def spiky():
            ring = star(rng, 0, 0, span, rng.randint(3, 6) * 2)
            i = rng.randrange(len(ring))
            p = ring[i]
            ang = rng.uniform(0, 2 * math.pi)
            tip = (p[0] + 2 * span * math.cos(ang), p[1] + 2 * span * math.sin(ang))
            back = (p[0] + rng.uniform(-2, 2) * g, p[1] + rng.uniform(-2, 2) * g)
            return ring[:i + 1] + [tip, back] + ring[i + 1:]
        a, b = spiky(), spiky()
        b = rotated(b, rng.uniform(0, 2 * math.pi), 0, 0)
    elif family == "tiny":
        s = g * rng.randint(1, 6)
        a = random_points(rng, rng.randint(3, 5), s)
        b = random_points(rng, rng.randint(3, 5), s, rng.uniform(-s, s), rng.uniform(-s, s))
        a, b = two_opt(rng, grid_ring(a, g)), two_opt(rng, grid_ring(b, g))
    elif family == "rotated":
        a = two_opt(rng, grid_ring(random_points(rng, rng.randint(3, 8), span), g)) if rng.random() < 0.5 else \
            star(rng, 0, 0, span, 2 * rng.randint(2, 6))
        b = rotated(a, rng.choice([1, -1]) * 10 ** rng.uniform(-4, -0.5), rng.uniform(-span, span) / 3,
                    rng.uniform(-span, span) / 3)
    else:
        return None
    return grid_ring(a, g), grid_ring(b, g)


def table(seed, cases):
    """The cases, in order: (index, family, operation, grid, offset, ring a, ring b)."""
    import random

    rng = random.Random(seed)
    out = []
    index = 0
    while len(out) < cases:
        family = FAMILIES[index % len(FAMILIES)]
        index += 1
        g = 100
        base = family
        shift = (0, 0)
        if family == "grid4":
            g = 4
            base = rng.choice(FAMILIES[:-2])
        elif family == "far":
            base = rng.choice(FAMILIES[:-2])
            shift = (snap(rng.uniform(-1, 1) * 10 ** rng.uniform(9, 13), 100),
                     snap(rng.uniform(-1, 1) * 10 ** rng.uniform(9, 13), 100))
        scale = g / 100 if family == "grid4" else 1  # the 4-unit grid keeps shapes as many steps across
        made = operands(rng, base, g) if g == 100 else None
        if g != 100:
            made = operands(rng, base, 100)
            if made:
                made = tuple(grid_ring([(x * scale + rng.randint(-2, 2) * g, y * scale) for x, y in r], g) for r in made)
        if not made:
            continue
        a, b = made
        if not (rng_ring_simple(a) and rng_ring_simple(b)):
            continue
        a = [(x + shift[0], y + shift[1]) for x, y in a]
        b = [(x + shift[0], y + shift[1]) for x, y in b]
        for op in OPS:
            out.append((len(out), family, op, g, a, b))
    return out[:cases]


# ---- the independent check

def check_result(polys, a, b, op, g, shapely_geometry):
    """Faults of one result: a list of words (empty when valid). Polygons of one result may share
    stretches of edges (pieces of a symmetric difference whose crossings the grid drew together):
    their interiors are apart, so that is no fault; `shared` counts them."""
    faults = []
    rings = []  # (polygon, ring turned with the region on its left)
    for k, (outer, holes) in enumerate(polys):
        rings.append((k, outer if ring_area2(outer) > 0 else outer[::-1]))
        for h in holes:
            rings.append((k, h if ring_area2(h) < 0 else h[::-1]))
    for k, r in rings:
        if not simple_ring(r):
            return ["ring not simple"], 0
    # Edges of two rings do not cross; along one line they run opposite ways, and only between
    # two polygons.
    shared = 0
    edges = []
    for ri, (k, r) in enumerate(rings):
        n = len(r)
        for i in range(n):
            p, q = r[i], r[(i + 1) % n]
            edges.append((ri, p, q, min(p[0], q[0]), max(p[0], q[0]), min(p[1], q[1]), max(p[1], q[1])))
    edges.sort(key=lambda e: e[3])
    for i in range(len(edges)):
        ri, p, q, x0, x1, y0, y1 = edges[i]
        for j in range(i + 1, len(edges)):
            rj, s, t, u0, u1, v0, v1 = edges[j]
            if u0 > x1:
                break
            if ri == rj or v0 > y1 or v1 < y0:
                continue
            d1, d2, d3, d4 = orient(s, t, p), orient(s, t, q), orient(p, q, s), orient(p, q, t)
            if d1 * d2 < 0 and d3 * d4 < 0:
                return ["rings cross"], shared
            if d1 == 0 and d2 == 0:
                axis = 0 if p[0] != q[0] else 1
                lo = max(min(p[axis], q[axis]), min(s[axis], t[axis]))
                hi = min(max(p[axis], q[axis]), max(s[axis], t[axis]))
                if lo < hi:
                    same_way = (q[0] - p[0]) * (t[0] - s[0]) + (q[1] - p[1]) * (t[1] - s[1]) > 0
                    if same_way:
                        return ["pieces overlap along an edge"], shared
                    if rings[ri][0] == rings[rj][0]:
                        return ["hole along its ring"], shared
                    shared += 1
    # Shapely's view (exact on integers next to the origin): each polygon's holes inside its
    # outer ring, apart, and its interior connected; the polygons' interiors apart (touching at
    # points or along opposite edges allowed).
    ox, oy = a[0]
    shapes = []
    for outer, holes in polys:
        shapes.append(shapely_geometry.Polygon([(x - ox, y - oy) for x, y in outer],
                                               [[(x - ox, y - oy) for x, y in h] for h in holes]))
    for s in shapes:
        if not s.is_valid:
            from shapely.validation import explain_validity
            return [explain_validity(s).split("[")[0].strip().lower()], shared
    for i in range(len(shapes)):
        for j in range(i + 1, len(shapes)):
            if shapes[i].intersects(shapes[j]) and shapes[i].relate_pattern(shapes[j], "2********"):
                return ["pieces overlap"], shared
    # Areas apart from Shapely's: the grid moves the boundary by at most half a step.
    sa = shapely_geometry.Polygon([(x - ox, y - oy) for x, y in a])
    sb = shapely_geometry.Polygon([(x - ox, y - oy) for x, y in b])
    peer = {"+": sa.union, "*": sa.intersection, "-": sa.difference, "^": sa.symmetric_difference}[op](sb)
    ours = sum(abs(ring_area2(o)) - sum(abs(ring_area2(h)) for h in hs) for o, hs in polys) / 2
    if abs(ours - peer.area) > (peer.length + sa.length + sb.length) * g + 4 * g * g:
        faults.append("area")
    return faults, shared


def digest(polys):
    """The result up to where each ring starts and the order of holes and polygons."""
    def ring(r):
        k = r.index(min(r))
        return tuple(r[k:] + r[:k])
    key = sorted((ring(o), tuple(sorted(ring(h) for h in hs))) for o, hs in polys)
    return hashlib.sha1(repr(key).encode()).hexdigest()[:16]


def child(path, seed, cases, part, parts):
    sys.path.insert(0, path)
    import quarvane as q
    from quarvane import extension as ext
    from shapely import geometry

    grid_of = {}
    for index, family, op, g, a, b in table(seed, cases):
        if index % parts != part:
            continue
        if g not in grid_of:
            grid_of[g] = g
        q.config.grid = g * UNIT
        pa = q.Polygon([(x * UNIT, y * UNIT) for x, y in a])
        pb = q.Polygon([(x * UNIT, y * UNIT) for x, y in b])
        result = ext.boolean(pa, pb, op)
        polys = []
        for p in result:
            outer = [(int(round(x / UNIT)), int(round(y / UNIT))) for x, y in p.vertices.tolist()]
            holes = [[(int(round(x / UNIT)), int(round(y / UNIT))) for x, y in h.tolist()] for h in p.holes]
            polys.append((outer, holes))
        faults, shared = check_result(polys, a, b, op, g, geometry)
        print(json.dumps([index, family, op, faults, shared, digest(polys)]))
    sys.stdout.flush()


def run(path, seed, cases, jobs):
    procs = []
    for part in range(jobs):
        procs.append(subprocess.Popen([sys.executable, __file__, "--child", path, "--seed", str(seed), "--cases",
                                       str(cases), "--part", str(part), "--jobs", str(jobs)],
                                      stdout=subprocess.PIPE, text=True))
    rows = []
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            raise SystemExit(f"child failed ({p.returncode})")
        rows += [json.loads(line) for line in out.splitlines() if line.strip()]
    rows.sort()
    return rows


def summary(name, rows, show):
    bad = [r for r in rows if r[3]]
    print(f"{name}: {len(rows)} results, {len(bad)} invalid, overlapping or off in area "
          f"({sum(1 for r in rows if r[4])} valid with pieces sharing stretches of edges)")
    by = {}
    for index, family, op, faults, *_ in bad:
        for f in faults:
            by[(family, op, f)] = by.get((family, op, f), 0) + 1
    for (family, op, f), n in sorted(by.items()):
        print(f"    {family:12s} {op} {f}: {n}")
    for index, family, op, faults, *_ in bad[:show]:
        print(f"    case {index} ({family} {op}): {', '.join(faults)}")
    return bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=73)
    parser.add_argument("--before")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--show", type=int, default=10)
    parser.add_argument("--child")
    parser.add_argument("--part", type=int, default=0)
    parser.add_argument("--dump", help="write the operands of the faulty cases (this build) to this JSON file")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.seed, args.cases, args.part, args.jobs)
        return
    here = next((p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p), "build/python")
    builds = ([("before", args.before)] if args.before else []) + [("this build", here)]
    digests = {}
    for name, path in builds:
        rows = run(os.path.abspath(path), args.seed, args.cases, args.jobs)
        bad = summary(name, rows, args.show)
        if digests:
            changed = [r for r in rows if not digests[r[0]][0] and digests[r[0]][1] != r[5]]
            print(f"    results valid before that changed (beyond where rings start): {len(changed)}")
            for r in changed[:args.show]:
                print(f"    case {r[0]} ({r[1]} {r[2]})")
        digests = {r[0]: (r[3], r[5]) for r in rows}
        if args.dump and name == "this build":
            cases = {c[0]: c for c in table(args.seed, args.cases)}
            with open(args.dump, "w") as f:
                json.dump([cases[r[0]] for r in bad], f)


if __name__ == "__main__":
    main()
