"""Validity of offsets and heals on a seeded random table, each result beside its exact region.

Families: unit cells of a small grid at several densities (the same cells moved far from the
origin too), dense 30 x 30 cells, random rectangles on a 0.1 lattice, random star-shaped
polygons on the grid and random rectilinear staircases; and 32 cells whose shrink by 0.5 the
clipping library splits along bridges of no width, turned and mirrored 8 ways, each with every
cell of its 8 x 8 window toggled in turn (520 sets). Each set is offset by several distances
(mitred, and round for two) and healed at several sizes.

A result is invalid when a ring crosses or touches itself, a hole lies outside its shell or in
another hole (Shapely's is_valid on each polygon), a polygon's area() is not positive, or two
polygons of the result overlap (their union covers less than they add up to). Rectilinear sets
offset with mitres are also set beside their exact region: on a lattice of STEP with distances
that are multiples of it, the mitred offset is the Minkowski sum with a square (or the points
whose square lies inside), so the region is a set of lattice cells found by binary morphology;
the result's cells are read from the winding of its rings' vertical edges and must be those, and
its areas must add up to theirs. (Shapely's buffers are no reference for heals: shrunk to bridges
of no width, GEOS may keep a sliver that its next buffer grows into a whole bar.) Stars and round
joins are checked for validity only: the offsetter squares off corners sharper than the mitre
limit where GEOS bevels them, and round joins are chords.

    PYTHONPATH=build/python python3 bench/offset_validity.py [--seed S] [--sets N] [--list]

Seed 73, --sets 400 (26,110 offsets and heals), before the rings of the offsetter's results were
nested by where they lie and after, in one run on this machine (5 minutes each):

    family                call          results   invalid   region != exact
    split neighbours      offset -0.5       520   24 -> 0           24 -> 0
    split neighbours      heal +1.0         520    0 -> 0            6 -> 0
    every other row                       25070    0 -> 0            0 -> 0

The shrink splits a part off wrongly in about 1 of 200 sets of 30 x 30 cells at density 0.8 and
rarely in smaller uniform sets (in none of the 900 random cell sets here); around the one set,
in 1 of 20. The heals that differed were valid but short of a part: the pass before the last had
read it out as a hole.
"""

import argparse
import math
import random
import sys

import numpy as np
from scipy import ndimage

import quarvane as q

try:
    from shapely.geometry import Polygon as ShapelyPolygon
    from shapely.ops import unary_union
except ImportError:  # pragma: no cover - the table needs a peer
    sys.exit("Shapely is needed for this table.")


OFFSETS = (-0.5, -0.2, -1.0, 0.1, 0.5)
ROUND_OFFSETS = (-0.3, 0.3)
HEALS = (0.5, 1.0, -0.5)


def unit_cells(rng, far):
    n = rng.randint(3, 12)
    density = rng.choice([0.3, 0.5, 0.6, 0.7, 0.85])
    x0, y0 = (50, 50) if far else (0, 0)
    return [[(x0 + x, y0 + y), (x0 + x + 1, y0 + y), (x0 + x + 1, y0 + y + 1), (x0 + x, y0 + y + 1)]
            for x in range(n) for y in range(n) if rng.random() < density]


def rectangles(rng):
    out = []
    for _ in range(rng.randint(2, 10)):
        x, y = rng.randint(0, 40) / 10, rng.randint(0, 40) / 10
        w, h = rng.randint(1, 20) / 10, rng.randint(1, 20) / 10
        out.append([(x, y), (round(x + w, 1), y), (round(x + w, 1), round(y + h, 1)), (x, round(y + h, 1))])
    return out


def stars(rng):
    out = []
    for _ in range(rng.randint(1, 5)):
        cx, cy = rng.uniform(0, 4), rng.uniform(0, 4)
        n = rng.randint(3, 12)
        r = rng.uniform(0.5, 2.0)
        angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
        ring = [(round(cx + r * rng.uniform(0.4, 1) * math.cos(a), 3), round(cy + r * rng.uniform(0.4, 1) * math.sin(a), 3))
                for a in angles]
        if ShapelyPolygon(ring).is_valid:
            out.append(ring)
    return out


def staircases(rng):
    out = []
    for _ in range(rng.randint(1, 4)):
        x, y = rng.randint(0, 20) / 5, rng.randint(0, 20) / 5
        k = rng.randint(1, 4)
        xs = sorted(rng.sample(range(1, 20), k + 1))
        ys = sorted(rng.sample(range(1, 20), k + 1))
        ring = [(x, y), (x + xs[-1] / 5, y)]
        for i in range(k + 1):
            ring.append((x + xs[-1 - i] / 5, y + ys[i] / 5))
            ring.append((x + (xs[-2 - i] / 5 if i < k else 0), y + ys[i] / 5))
        out.append([(round(a, 1), round(b, 1)) for a, b in ring])
    return out


# 32 cells whose shrink by 0.5 the clipping library splits along bridges of no width; the family
# is the set turned and mirrored 8 ways, each with every cell of its 8 x 8 window toggled in turn.
SPLIT_CELLS = [(52, 53), (52, 54), (52, 59), (53, 54), (53, 55), (53, 56), (53, 57), (53, 58), (53, 59), (54, 52),
               (54, 54), (54, 57), (54, 58), (54, 59), (55, 54), (55, 55), (55, 57), (55, 59), (56, 55), (56, 56),
               (56, 57), (56, 59), (57, 56), (57, 57), (57, 59), (58, 57), (58, 58), (58, 59), (59, 56), (59, 57),
               (59, 58), (59, 59)]


def split_neighbours():
    for turn in range(8):
        cells = set()
        for x, y in SPLIT_CELLS:
            x, y = x - 52, y - 52
            for _ in range(turn % 4):
                x, y = 7 - y, x
            cells.add((7 - x if turn >= 4 else x, y))
        for toggle in [None] + [(i, j) for i in range(8) for j in range(8)]:
            chosen = cells ^ {toggle} if toggle else cells
            yield [[(52 + x, 52 + y), (53 + x, 52 + y), (53 + x, 53 + y), (52 + x, 53 + y)] for x, y in sorted(chosen)]


def dense_cells(rng):
    return [[(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)]
            for x in range(30) for y in range(30) if rng.random() < 0.8]


FAMILIES = {
    "unit cells": lambda rng: unit_cells(rng, False),
    "unit cells at 50": lambda rng: unit_cells(rng, True),
    "rectangles": rectangles,
    "stars": stars,
    "staircases": staircases,
    "dense 30 x 30 cells": dense_cells,
}
RECTILINEAR = {"unit cells", "unit cells at 50", "rectangles", "staircases", "dense 30 x 30 cells", "split neighbours"}
# Sets of each family per --sets 400 (the large dense sets are slow to check).
SHARE = {"dense 30 x 30 cells": 0.25}


def calls():
    out = [("offset", d, False) for d in OFFSETS]
    out += [("offset", d, True) for d in ROUND_OFFSETS]
    out += [("heal", h, False) for h in HEALS]
    return out


# Rectilinear sets lie on a lattice of STEP and every distance is a multiple of it: a mitred
# offset of such a region is its Minkowski sum with a square (growth) or the points whose square
# lies inside it (shrink), so the exact result is a set of lattice cells, found by binary
# morphology on the cells with a square of 2k + 1 cells.
STEP = 0.05


def ring_cells(ring, x0, y0, nx, ny):
    """The lattice cells inside a rectilinear ring on the lattice (either orientation), from the
    crossings of its vertical edges, within the ring's box: (window of cells, i0, j0), or None when
    an edge is not along an axis or off the lattice."""
    points = np.asarray(ring, dtype=float)
    ix = np.rint((points[:, 0] - x0) / STEP)
    iy = np.rint((points[:, 1] - y0) / STEP)
    if (np.abs(ix * STEP + x0 - points[:, 0]) > 1e-9).any() or (np.abs(iy * STEP + y0 - points[:, 1]) > 1e-9).any():
        return None
    ix, iy = ix.astype(int), iy.astype(int)
    jx, jy = np.roll(ix, -1), np.roll(iy, -1)
    if ((ix != jx) & (iy != jy)).any() or ix.min() < 0 or iy.min() < 0 or ix.max() > nx or iy.max() > ny:
        return None
    i0, j0 = ix.min(), iy.min()
    w, h = ix.max() - i0, iy.max() - j0
    steps = np.zeros((w + 1, h + 1), dtype=np.int64)
    vertical = ix == jx
    sign = np.where(jy < iy, 1, -1)[vertical]
    np.add.at(steps, (ix[vertical] - i0, np.minimum(iy, jy)[vertical] - j0), sign)
    np.add.at(steps, (ix[vertical] - i0, np.maximum(iy, jy)[vertical] - j0), -sign)
    winding = np.cumsum(np.cumsum(steps, axis=1), axis=0)[:w, :h]
    return winding != 0, i0, j0


def cells_of(polygons, x0, y0, nx, ny):
    """The cells the union of the polygons (outer ring, holes) covers; None when a ring does not
    lie along the lattice."""
    inside = np.zeros((nx, ny), dtype=bool)
    for outer, holes in polygons:
        found = ring_cells(outer, x0, y0, nx, ny)
        if found is None:
            return None
        region, i0, j0 = found
        region = region.copy()
        for h in holes:
            found = ring_cells(h, x0, y0, nx, ny)
            if found is None:
                return None
            hole, a, b = found
            if a < i0 or b < j0 or a + hole.shape[0] > i0 + region.shape[0] or b + hole.shape[1] > j0 + region.shape[1]:
                # A hole outside its shell's box: the polygon is shell minus hole on the whole raster.
                whole = np.zeros((nx, ny), dtype=bool)
                whole[i0:i0 + region.shape[0], j0:j0 + region.shape[1]] = region
                region, i0, j0 = whole, 0, 0
            region[a - i0:a - i0 + hole.shape[0], b - j0:b - j0 + hole.shape[1]] &= ~hole
        inside[i0:i0 + region.shape[0], j0:j0 + region.shape[1]] |= region
    return inside


def morphology(cells, op, size):
    def by(region, d):
        k = int(round(abs(d) / STEP))
        # The square is a row times a column.
        for line in (np.ones((2 * k + 1, 1), dtype=bool), np.ones((1, 2 * k + 1), dtype=bool)):
            if d > 0:
                region = ndimage.binary_dilation(region, structure=line)
            else:
                region = ndimage.binary_erosion(region, structure=line, border_value=0)
        return region

    if op == "offset":
        return by(cells, size)
    return by(by(by(cells, -size / 2), size), -size / 2)


def exact_cells(rings, result, op, size):
    """The reference cells and the result's cells, on one raster with room for the growth."""
    xs = [x for r in rings for x, _ in r]
    ys = [y for r in rings for _, y in r]
    margin = 2 * abs(size) + 4 * STEP
    x0 = math.floor((min(xs) - margin) / STEP) * STEP
    y0 = math.floor((min(ys) - margin) / STEP) * STEP
    nx = int(round((max(xs) + margin - x0) / STEP))
    ny = int(round((max(ys) + margin - y0) / STEP))
    given = cells_of([(r, []) for r in rings], x0, y0, nx, ny)
    ref = morphology(given, op, size)
    ours = cells_of([(p.vertices, p.holes) for p in result], x0, y0, nx, ny)
    return ref, ours


def faults(result):
    """What makes a result invalid, as short words (empty when it is valid)."""
    out = []
    shapes = []
    for p in result:
        s = ShapelyPolygon(p.vertices.tolist(), [h.tolist() for h in p.holes])
        if not s.is_valid:
            out.append("invalid ring")
        if p.area() <= 0:
            out.append("area() <= 0")
        shapes.append(s)
    # Pieces overlap where their union covers less than they add up to.
    if not out and len(shapes) > 1 and unary_union(shapes).area < sum(s.area for s in shapes) - 1e-9:
        out.append("overlap")
    return sorted(set(out))


def run(seed, sets, listing):
    rng = random.Random(seed)
    rows = {}
    examples = []

    def family_sets():
        for family, make in FAMILIES.items():
            for _ in range(max(1, int(sets * SHARE.get(family, 1)))):
                yield family, make(rng)
        for rings in split_neighbours():
            yield "split neighbours", rings

    for family, rings in family_sets():
        if not rings:
            continue
        polygons = [q.Polygon(r) for r in rings]
        for op, size, round_joins in calls():
            if op == "offset":
                result = q.offset(polygons, size, round_joins=round_joins)
            else:
                result = q.heal(polygons, size)
            label = f"{op} {size:+}" + (" round" if round_joins else "")
            row = rows.setdefault((family, label), [0, 0, 0])
            row[0] += 1
            bad = faults(result)
            row[1] += bool(bad)
            area_off = False
            if family in RECTILINEAR and not round_joins:
                ref, cells = exact_cells(rings, result, op, size)
                area = sum(p.area() for p in result)
                # The region cell for cell, and the areas the polygons report.
                area_off = cells is None or (ref != cells).any() or abs(area - ref.sum() * STEP * STEP) > 1e-6
                row[2] += area_off
            if (bad or area_off) and len(examples) < 200:
                examples.append((family, label, rings, bad, area_off))
    print(f"{'family':<20} {'call':<18} {'results':>7} {'invalid':>7} {'region != exact':>15}")
    total = [0, 0, 0]
    for (family, label), row in rows.items():
        print(f"{family:<20} {label:<18} {row[0]:>7} {row[1]:>7} "
              f"{row[2] if family in RECTILINEAR and 'round' not in label else '-':>15}")
        total = [a + b for a, b in zip(total, row)]
    print(f"all: {total[1]} invalid of {total[0]}, {total[2]} regions differing from the exact one")
    if listing:
        for family, label, rings, bad, area_off in examples:
            print(f"  {family} {label}: {', '.join(bad)}{' area' if area_off else ''}: {rings}")
    return total[1] + total[2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=73)
    parser.add_argument("--sets", type=int, default=400, help="sets of each family")
    parser.add_argument("--list", action="store_true", help="print the sets that fail")
    args = parser.parse_args()
    run(args.seed, args.sets, args.list)


if __name__ == "__main__":
    main()
