"""Compares the boolean results of this build with another build, ring for ring and point for
point, on the benchmark's small cases and on random cases of every operation.

    PYTHONPATH=build/python python3 bench/boolean_identity.py --before /work/main/build/python [--cases N]

Each build runs in a child process that imports the package from its folder and prints one digest
per case; the cases are drawn from a seeded generator that does not use the package, so both
builds see the same operands.
"""
import hashlib
import json
import os
import subprocess
import sys

import numpy as np

OPS = "+*-^"


def ngon(rng, n, radius, cx, cy):
    angles = np.sort(rng.uniform(0, 2 * np.pi, n)) if rng.random() < 0.5 else np.arange(n) * 2 * np.pi / n
    angles = angles + rng.uniform(0, 2 * np.pi)
    r = radius * (rng.uniform(0.5, 1.0, n) if rng.random() < 0.4 else np.ones(n))
    return np.column_stack((cx + r * np.cos(angles), cy + r * np.sin(angles)))


def rect(rng, cx, cy, size):
    w, h = rng.uniform(0.1, size, 2)
    return np.array([(cx, cy), (cx + w, cy), (cx + w, cy + h), (cx, cy + h)])


def rectilinear(rng, cx, cy, size):
    """A staircase: rectilinear, up to 12 corners."""
    k = int(rng.integers(1, 4))
    xs = np.sort(rng.uniform(0, size, k + 1)) + cx
    ys = np.sort(rng.uniform(0, size, k + 1)) + cy
    top = [(xs[0], cy)] + [(xs[-1], cy)]
    points = [(xs[0], ys[-1])]
    for i in range(k):
        points += [(xs[i + 1], ys[-1 - i]), (xs[i + 1], ys[-2 - i])]
    pts = top + [(xs[-1], ys[0])] + points[::-1]
    return np.array(pts)


def round_to(rng, ring):
    """On the grid, off it, or on a coarse lattice (exact touches and shared edges)."""
    choice = rng.random()
    if choice < 0.5:
        return np.round(ring, 3)
    if choice < 0.75:
        return np.round(ring, 5)
    return np.round(ring * 4) / 4


def polygon_spec(rng, cx, cy, size):
    kind = rng.random()
    if kind < 0.3:
        outer = rect(rng, cx, cy, size)
    elif kind < 0.4:
        outer = rectilinear(rng, cx, cy, size)
    elif kind < 0.55:
        # Random points: mostly self-intersecting.
        outer = rng.uniform(-size, size, (int(rng.integers(3, 12)), 2)) + (cx, cy)
    else:
        outer = ngon(rng, int(rng.choice([3, 4, 5, 8, 16, 32, 64, 100])), size, cx, cy)
    if rng.random() < 0.5:
        outer = outer[::-1]
    outer = round_to(rng, outer)
    holes = []
    if rng.random() < 0.15 and kind >= 0.55:
        holes.append(np.round(ngon(rng, int(rng.integers(3, 10)), size * 0.3, cx, cy), 3))
    return outer.tolist(), [h.tolist() for h in holes]


def operand_spec(rng, spread, size):
    count = int(rng.choice([0, 1, 1, 1, 1, 2, 2, 3, 5]))
    return [polygon_spec(rng, *rng.uniform(-spread, spread, 2), size) for _ in range(count)]


def random_cases(count, seed=11):
    rng = np.random.default_rng(seed)
    cases = []
    for i in range(count):
        # Close (overlapping), apart (boxes far from each other), far out (moved to the origin).
        layout = rng.random()
        spread, size = (1.0, 1.5) if layout < 0.6 else (10.0, 1.0)
        a = operand_spec(rng, spread, size)
        b = operand_spec(rng, spread, size)
        if layout > 0.95:
            shift = float(rng.choice([1e4, -3e4]))
            a = [([(x + shift, y) for x, y in o], [[(x + shift, y) for x, y in h] for h in hs]) for o, hs in a]
            b = [([(x + shift, y) for x, y in o], [[(x + shift, y) for x, y in h] for h in hs]) for o, hs in b]
        cases.append((a, b, OPS[i % 4]))
    return cases


def rectangle_pairs(count, seed=12):
    """One rectangle against another, on a coarse lattice (shared edges, touching corners, one
    inside the other), either way round, some with points in line on their edges."""
    rng = np.random.default_rng(seed)
    cases = []
    for i in range(count):
        operands = []
        for _ in range(2):
            x0, y0 = rng.integers(0, 6, 2) / 2
            w, h = rng.integers(1, 6, 2) / 2
            ring = [(x0, y0), (x0 + w, y0), (x0 + w, y0 + h), (x0, y0 + h)]
            if rng.random() < 0.2:
                ring.insert(1, (x0 + w / 2, y0))
            if rng.random() < 0.5:
                ring = ring[::-1]
            k = int(rng.integers(0, len(ring)))
            operands.append([(ring[k:] + ring[:k], [])])
        cases.append((operands[0], operands[1], OPS[i % 4]))
    return cases


def bench_cases():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_booleans import small_operands
    cases = []
    for n in (4, 16, 64):
        a, b = small_operands(n)
        for op in OPS:
            cases.append(([(a.tolist(), [])], [(b.tolist(), [])], op))
    return cases


def digest(polygons):
    h = hashlib.sha256()
    h.update(len(polygons).to_bytes(4, "little"))
    for p in polygons:
        for ring in (p.vertices, *p.holes):
            ring = np.ascontiguousarray(ring, dtype=float)
            h.update(len(ring).to_bytes(4, "little"))
            h.update(ring.tobytes())
        h.update(b"|")
    return h.hexdigest()[:16]


def polygons(q, specs):
    """The polygons of an operand; one the constructor refuses loses its holes, or is left out."""
    out = []
    for outer, holes in specs:
        for rings in ((outer, holes), (outer, [])) if holes else ((outer, []),):
            try:
                out.append(q.Polygon(*rings))
                break
            except RuntimeError:
                pass
    return out


def run_cases(count):
    import quarvane as q
    out = []
    for a, b, op in bench_cases() + random_cases(count) + rectangle_pairs(count // 4):
        pa, pb = polygons(q, a), polygons(q, b)
        try:
            out.append(digest(q.boolean(pa, pb, op)))
        except Exception as e:  # noqa: BLE001 (the same failure in both builds is a match)
            out.append(f"{type(e).__name__}: {e}")
        # One polygon as an operand of its own, not in a list.
        if len(pa) == 1 and len(pb) == 1:
            out.append(digest(q.boolean(pa[0], pb[0], op)))
    print(json.dumps(out))


def digests(build, count):
    env = dict(os.environ, PYTHONPATH=build)
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(count)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    count = int(sys.argv[sys.argv.index("--cases") + 1]) if "--cases" in sys.argv else 20000
    if "--child" in sys.argv:
        run_cases(int(sys.argv[sys.argv.index("--child") + 1]))
        sys.exit(0)
    before = sys.argv[sys.argv.index("--before") + 1]
    import quarvane
    after_build = os.path.dirname(os.path.dirname(os.path.abspath(quarvane.__file__)))
    x, y = digests(before, count), digests(after_build, count)
    cases = bench_cases() + random_cases(count) + rectangle_pairs(count // 4)
    print(f"{len(cases)} cases ({count} random and {count // 4} pairs of rectangles, a quarter of each operation), "
          f"{len(x)} results compared")
    differ = [i for i, (u, v) in enumerate(zip(x, y)) if u != v]
    if len(x) != len(y) or differ:
        print(f"DIFFER: {len(differ)} results, first at {differ[:10]}")
        sys.exit(1)
    print("identical")
