"""Compares the offsets (and some healings) of this build with another build, ring for ring and point for point, on the
benchmark's pentagon lattices and on random sets of polygons whose growths touch and overlap, each
build run on one, two and all CPUs.

    PYTHONPATH=build/python python3 bench/offset_identity.py --before /work/main/build/python [--cases N]

Each build runs in child processes (pinned with taskset) that import the package from its folder and
print one digest per case (with the warnings it gave, or the error it raised); the cases are drawn
from a seeded generator that does not use the package, so every run sees the same operands.
"""
import json
import os
import subprocess
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boolean_identity import digest, ngon, round_to  # noqa: E402

DISTANCES = (0.05, 0.3, 1.0, 2.0, 3.3, -0.1, -0.4, 0.0)


def pentagons(n, seed=5):
    """The benchmark's lattice: n pentagons about 5 across, 10 apart, each moved by up to 0.5."""
    rng = np.random.default_rng(seed)
    base = np.array([(0, 0), (3, 0), (4, 2), (1, 3), (-1, 1)], dtype=float)
    k = int(np.sqrt(n))
    centers = np.column_stack((np.arange(n) % k * 10.0, np.arange(n) // k * 10.0))
    return [(np.round(base + c + rng.uniform(-0.5, 0.5, 2), 3).tolist(), []) for c in centers]


def random_set(rng):
    """Polygons on a jittered lattice close enough for many growths to meet: n-gons (convex or
    not), rectangles, a few with a hole; on the grid, off it or on a coarse lattice."""
    n = int(rng.choice([2, 5, 30, 200, 1500]))
    spacing = rng.uniform(2.0, 8.0)
    k = max(1, int(np.sqrt(n)))
    out = []
    for i in range(n):
        cx = i % k * spacing + rng.uniform(-1, 1)
        cy = i // k * spacing + rng.uniform(-1, 1)
        size = rng.uniform(0.5, spacing)
        kind = rng.random()
        if kind < 0.2:
            w, h = rng.uniform(0.1, size, 2)
            ring = np.array([(cx, cy), (cx + w, cy), (cx + w, cy + h), (cx, cy + h)])
        else:
            ring = ngon(rng, int(rng.integers(3, 12)), size / 2, cx, cy)
        holes = []
        if kind > 0.9:
            holes = [round_to(rng, ngon(rng, 6, size / 8, cx, cy)[::-1]).tolist()]
        out.append((round_to(rng, ring).tolist(), holes))
    return out


def cases(count):
    out = [(pentagons(n), d, False) for n in (10**4, 10**5) for d in (0.5, -0.2, 2.0)]
    rng = np.random.default_rng(23)
    for _ in range(count):
        specs = random_set(rng)
        out.append((specs, float(rng.choice(DISTANCES)), bool(rng.random() < 0.2)))
    return out


def run_cases(count):
    import quarvane as q
    out = []
    for specs, distance, round_joins in cases(count):
        polygons = []
        for outer, holes in specs:
            # One the constructor refuses loses its hole, or is left out.
            for rings in ((outer, holes), (outer, [])) if holes else ((outer, []),):
                try:
                    polygons.append(q.Polygon(*rings))
                    break
                except RuntimeError:
                    pass
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = digest(q.offset(polygons, distance, round_joins=round_joins))
            except Exception as e:  # noqa: BLE001 (the same failure in every run is a match)
                result = f"{type(e).__name__}: {e}"
        out.append(result + "".join(f" [{w.message}]" for w in caught))
        # Healing chains three passes over the clusters, then repairs the crossings as well.
        if len(out) % 4 == 0:
            try:
                out.append(digest(q.heal(polygons, abs(distance) + 0.1)))
            except Exception as e:  # noqa: BLE001
                out.append(f"{type(e).__name__}: {e}")
    print(json.dumps(out))


def digests(build, count, cpus):
    env = dict(os.environ, PYTHONPATH=build)
    proc = subprocess.run(["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__), "--child", str(count)],
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    count = int(sys.argv[sys.argv.index("--cases") + 1]) if "--cases" in sys.argv else 300
    if "--child" in sys.argv:
        run_cases(int(sys.argv[sys.argv.index("--child") + 1]))
        sys.exit(0)
    before = sys.argv[sys.argv.index("--before") + 1]
    import quarvane
    after_build = os.path.dirname(os.path.dirname(os.path.abspath(quarvane.__file__)))
    every = f"0-{os.cpu_count() - 1}"
    reference = digests(before, count, every)
    failed = False
    for build, label in ((before, "before"), (after_build, "after")):
        for cpus in ("0", "0,1", every):
            if build == before and cpus == every:
                continue
            got = digests(build, count, cpus)
            differ = [i for i, (u, v) in enumerate(zip(reference, got)) if u != v]
            same = len(got) == len(reference) and not differ
            failed |= not same
            print(f"{label} on CPUs {cpus}: {len(got)} results, " +
                  ("identical" if same else f"DIFFER at {len(differ)}, first {differ[:10]}"))
    print(f"{len(reference)} results: the pentagon lattices and {count} random sets, a quarter of them healed too")
    sys.exit(1 if failed else 0)
