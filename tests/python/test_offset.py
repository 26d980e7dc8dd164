import math

import numpy as np
import pytest

import quarvane as q
from quarvane import extension as ext


def rect(x0, y0, x1, y1):
    return q.Rectangle((x0, y0), (x1, y1))


def bounds(polygons):
    xs = [x for p in polygons for x, _ in p.vertices]
    ys = [y for p in polygons for _, y in p.vertices]
    return (min(xs), min(ys), max(xs), max(ys))


def diamond(cx, cy, r):
    return q.Polygon([(cx - r, cy), (cx, cy - r), (cx + r, cy), (cx, cy + r)])


CROSS = [rect(-5.5, -1, 5.5, 1), rect(-1, -5.5, 1, 5.5)]


@pytest.mark.parametrize("distance", [0, 4e-6])
def test_zero_offset_is_union(distance):
    result = ext.offset(CROSS, distance)
    assert len(result) == 1
    assert result[0].area() == pytest.approx(2 * 22 - 4)


def test_cross_grows_and_shrinks_as_one():
    grown = ext.offset(CROSS, 1, round_joins=True)
    assert len(grown) == 1
    assert not grown[0].holes
    # Round convex corners lie within the tolerance of the true arc.
    corner = max(grown[0].vertices, key=lambda v: v[0] + v[1])
    assert math.hypot(corner[0] - 1, corner[1] - 5.5) == pytest.approx(1, abs=q.config.tolerance + 1e-3)
    shrunk = ext.offset(CROSS, -0.5)
    assert len(shrunk) == 1
    assert bounds(shrunk) == pytest.approx((-5, -5, 5, 5))


def test_mitred_grow_is_exact():
    result = ext.offset(rect(0, 0, 10, 2), 1)
    assert len(result) == 1
    assert bounds(result) == pytest.approx((-1, -1, 11, 3))
    assert result[0].area() == pytest.approx(12 * 4)


def test_erode_past_width_is_empty():
    assert ext.offset(rect(0, 0, 100, 2), -10) == []
    # A shrink far beyond the coordinate range gives an empty result rather than an error.
    assert ext.offset(rect(0, 0, 100, 2), -1e12) == []


@pytest.mark.parametrize(
    "flags, expected",
    [
        ({"trim_x_min": True}, (0, -1, 11, 3)),
        ({"trim_x_max": True, "trim_y_min": True}, (-1, 0, 10, 3)),
        ({"trim_x_min": True, "trim_x_max": True, "trim_y_min": True, "trim_y_max": True}, (0, 0, 10, 2)),
    ],
)
def test_trims(flags, expected):
    result = ext.offset(rect(0, 0, 10, 2), 1, **flags)
    assert len(result) == 1
    assert bounds(result) == pytest.approx(expected)


def test_trims_ignored_when_shrinking():
    result = ext.offset(rect(0, 0, 10, 4), -1, trim_x_min=True)
    assert bounds(result) == pytest.approx((1, 1, 9, 3))


class Length(float):
    pass


# The usual call, an operand and a distance, is read apart from the keyword parser: every form
# of the distance grows (0, 0)-(2, 1) to (-0.5, -0.5)-(2.5, 1.5), or by 1 for the whole numbers.
@pytest.mark.parametrize(
    "args, kwargs, grown",
    [
        ((0.5,), {}, 0.5),
        ((Length(0.5),), {}, 0.5),
        ((np.float64(0.5),), {}, 0.5),
        ((1,), {}, 1),
        ((True,), {}, 1),
        ((), {"distance": 0.5}, 0.5),
        ((0.5, False), {}, 0.5),
    ],
)
def test_distance_forms_agree(args, kwargs, grown):
    result = ext.offset(rect(0, 0, 2, 1), *args, **kwargs)
    assert len(result) == 1
    assert bounds(result) == pytest.approx((-grown, -grown, 2 + grown, 1 + grown))
    assert result[0].area() == pytest.approx((2 + 2 * grown) * (1 + 2 * grown))


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((), TypeError, "offset() missing required argument 'distance' (pos 2)"),
        (("1",), TypeError, "must be real number, not str"),
        ((10**400,), OverflowError, "int too large to convert to float"),
        ((1, 2, 3, 4, 5, 6, 7), TypeError, "offset() takes at most 7 arguments (8 given)"),
    ],
)
def test_distance_errors(args, error, message):
    with pytest.raises(error) as info:
        ext.offset(rect(0, 0, 2, 1), *args)
    assert str(info.value) == message


# A polygon made on a finer grid is offset as if made again on the grid of the call, and is left
# as it was.
@pytest.mark.parametrize(
    "made_on, offset_on, distance",
    [(0.001, 0.001, 0.1), (0.001, 0.05, 0.1), (0.001, 0.05, -0.1), (0.0001, 0.001, 0.25), (0.005, 0.01, -0.05)],
)
def test_polygon_from_another_grid(restore_config, made_on, offset_on, distance):
    q.config.grid = made_on
    polygon = q.Polygon([(0.0123, 0.0011), (2.0071, 0.0432), (2.4177, 1.3219), (0.9931, 2.0088), (-0.3117, 1.0441)])
    given = polygon.vertices.tolist()
    q.config.grid = offset_on
    remade = q.Polygon(given)
    expected = [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in ext.offset([remade], distance)]
    result = [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in ext.offset(polygon, distance)]
    assert result == expected and expected
    assert polygon.vertices.tolist() == given


def test_offset_errors():
    with pytest.raises(TypeError, match="'operand' cannot be 'None'."):
        ext.offset(None, 1)
    with pytest.raises(ValueError):
        ext.offset(rect(0, 0, 1, 1), float("nan"))
    with pytest.raises(RuntimeError, match="Offset refused"):
        ext.offset(rect(0, 0, 1, 1), 1e13)


def test_heal():
    bridge = [rect(0, 0, 10, 10), rect(10, 4.9, 15, 5.1), rect(15, 0, 25, 10)]
    assert len(ext.heal(bridge, 0)) == 1
    healed = ext.heal(bridge, 1)
    assert len(healed) == 2
    assert sum(p.area() for p in healed) == pytest.approx(200)
    gap = [rect(0, 0, 10, 10), rect(10.2, 0, 20, 10)]
    assert len(ext.heal(gap, 1)) == 1


# Overlapping or abutting polygons heal as the region they cover: a polygon too narrow to
# survive the opening alone stays where the union holds it. Areas by hand.
@pytest.mark.parametrize(
    "shapes, size, expected_area",
    [
        # A thin bar under a wide one, overlapping it by half its width: the union is one
        # rectangle, which the heal keeps.
        ([rect(0, 0, 1, 0.125), rect(0, 0.0625, 1, 0.5)], 0.25, 0.5),
        # Two bars each narrower than the feature, overlapping into one wider than it.
        ([rect(0, 0, 0.4, 1), rect(0.3, 0, 0.7, 1)], 0.5, 0.7),
        ([rect(0, 0, 0.4, 1), rect(0.3, 0, 0.7, 1)], -0.5, 0.7),
        # The same bars abutting along an edge.
        ([rect(0, 0, 0.2, 1), rect(0.2, 0, 0.4, 1)], 0.25, 0.4),
        # Four diamonds (45 degrees) tiling a larger one, and a fifth in its middle: each alone
        # is narrower than the feature, their union is not.
        ([diamond(cx, cy, 0.2) for cx, cy in [(0, 0), (0.2, 0.2), (0.2, -0.2), (0.4, 0), (0.2, 0)]], 0.5, 2 * 0.4**2),
    ],
    ids=["thin under wide", "narrow pair", "narrow pair closed first", "abutting pair", "diamonds"],
)
def test_heal_of_overlapping_polygons_keeps_their_union(shapes, size, expected_area):
    healed = ext.heal(shapes, size)
    assert len(healed) == 1 and not healed[0].holes
    assert healed[0].area() == pytest.approx(expected_area, abs=1e-9)


@pytest.mark.parametrize("size, expected", [(1, 100), (-1, 104)])
def test_heal_order(size, expected):
    # A thin strip just off a square: opening first removes it, closing first joins it.
    shapes = [rect(0, 0, 10, 10), rect(0, 10.2, 10, 10.4)]
    result = ext.heal(shapes, size)
    assert len(result) == 1
    assert result[0].area() == pytest.approx(expected)


def test_envelope_errors():
    with pytest.raises(RuntimeError, match="No valid operands found."):
        ext.envelope([])
    with pytest.raises(ValueError, match="The envelope 'offset' cannot be negative."):
        ext.envelope(rect(0, 0, 1, 1), offset=-1)


def test_envelope_box_and_hull():
    shapes = [rect(0, 0, 1, 1), q.Polygon([(3, 2), (4, 2), (4, 5)])]
    box = ext.envelope(shapes, use_box=True)
    assert isinstance(box, q.Rectangle)
    assert box.center.tolist() == pytest.approx([2, 2.5]) and box.size.tolist() == pytest.approx([4, 5])
    grown_box = ext.envelope(shapes, offset=1, use_box=True, trim_y_min=True)
    assert grown_box.size.tolist() == pytest.approx([6, 6])
    rounded = ext.envelope(shapes, offset=0.5, use_box=True, round_joins=True)
    assert isinstance(rounded, q.Polygon)
    assert len(rounded.vertices) > 8
    hull = ext.envelope(shapes)
    assert isinstance(hull, q.Polygon)
    assert hull.area() == pytest.approx(9)
    assert len(hull.vertices) == 5


@pytest.mark.parametrize(
    "shapes, ends",
    [
        ([rect(0, 0, 0, 10), rect(0, 20, 0, 30)], [[0, 0], [0, 30]]),
        ([rect(0, 0, 10, 0), rect(20, 0, 30, 0)], [[0, 0], [30, 0]]),
    ],
)
def test_envelope_of_points_on_one_line_is_its_two_ends(shapes, ends):
    assert ext.envelope(shapes).vertices.round(9).tolist() == ends


def test_envelope_of_triangle_keeps_vertex_order():
    triangle = q.Polygon([(0, 0), (0, 2), (3, 0)])
    result = ext.envelope(triangle)
    assert result.vertices.tolist() == triangle.vertices.tolist()


def test_envelope_trimmed_to_hull_bounds():
    shapes = [rect(0, 0, 4, 3)]
    result = ext.envelope(shapes, offset=1, round_joins=True, trim_x_min=True, trim_x_max=True,
                          trim_y_min=True, trim_y_max=True)
    assert bounds([result]) == pytest.approx((0, 0, 4, 3))


def cells(seed, grow=0.0, n=30, pitch=1.25):
    import random

    rng = random.Random(seed)
    taken = [(i, j) for i in range(n) for j in range(n) if rng.random() < 0.5]
    return [rect(i * pitch - grow, j * pitch - grow, i * pitch + 1 + grow, j * pitch + 1 + grow) for i, j in taken]


def counts(polygons):
    return len(polygons), sum(len(p.holes) for p in polygons), pytest.approx(sum(p.area() for p in polygons))


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_grown_cells_meeting_at_edges_and_corners(seed):
    # Squares grown until they meet their neighbours along edges and at corners: one polygon per
    # region, holes meeting at a corner apart, as the union of the grown squares gives them.
    grown = ext.offset(cells(seed), 0.125)
    assert counts(grown) == counts(ext.boolean(cells(seed, 0.125), [], "+"))
    assert all(len({tuple(v) for v in r}) == len(r) for p in grown for r in [p.vertices, *p.holes])
    # Opening by the gap: shrunk apart, grown to meet, shrunk back as one region.
    healed = ext.heal(cells(seed), 0.25)
    assert counts(healed) == counts(ext.offset(ext.boolean(cells(seed, 0.125), [], "+"), -0.125))


# ---- result rings: no part of zero width, rings through each point once, holes inside

def skyline_bars(heights):
    ring = [(0, 0)]
    for i, h in enumerate(heights):
        ring += [(i, h), (i + 1, h)]
    ring.append((len(heights), 0))
    return q.Polygon(ring)


def squares_at(cells):
    return [rect(x, y, x + 1, y + 1) for x, y in cells]


def checkerboard(n):
    return squares_at([(x, y) for x in range(n) for y in range(n) if (x + y) % 2 == 0])


def ring_edges(polygon):
    for ring in [polygon.vertices, *polygon.holes]:
        ring = [tuple(map(float, v)) for v in ring]
        for k in range(len(ring)):
            yield ring[k], ring[(k + 1) % len(ring)]


def overlapping_edges(polygon):
    """Pairs of edges of one polygon's rings that share a stretch of line (a part of zero width)."""
    found = 0
    edges = list(ring_edges(polygon))
    for i, (a, b) in enumerate(edges):
        for c, d in edges[i + 1:]:
            ux, uy = b[0] - a[0], b[1] - a[1]
            cross_c = ux * (c[1] - a[1]) - uy * (c[0] - a[0])
            cross_d = ux * (d[1] - a[1]) - uy * (d[0] - a[0])
            if abs(cross_c) > 1e-9 or abs(cross_d) > 1e-9:
                continue
            length = ux * ux + uy * uy
            tc = (ux * (c[0] - a[0]) + uy * (c[1] - a[1])) / length
            td = (ux * (d[0] - a[0]) + uy * (d[1] - a[1])) / length
            if min(max(tc, td), 1) - max(min(tc, td), 0) > 1e-9:
                found += 1
    return found


def assert_valid_rings(polygons):
    for p in polygons:
        for ring in [p.vertices, *p.holes]:
            assert len({tuple(v) for v in ring}) == len(ring)
        if len(p.vertices) + sum(len(h) for h in p.holes) <= 400:
            assert overlapping_edges(p) == 0


# Counts and areas by hand: the smallest cases and their families, on the offsetter's
# single run and on its tiled road (more than 4096 vertices).
@pytest.mark.parametrize(
    "call, expected, expected_area",
    [
        # Two squares joined along a stretch of their shrunk bottom edge.
        (lambda: ext.offset(q.Polygon([(0, 0), (5, 0), (5, 2), (3, 2), (3, 1), (2, 1), (2, 2), (0, 2)]), -0.5),
         (2, 0), 2),
        # Six squares in a ring meeting at corners: pairs along edges, single squares, no hole.
        (lambda: ext.heal(squares_at([(0, 1), (0, 2), (1, 0), (1, 3), (2, 1), (2, 2)]), 0.5), (4, 0), 6),
        (lambda: ext.heal(checkerboard(20), 0.5), (200, 0), 200),
        (lambda: ext.heal(checkerboard(50), 0.5), (1250, 0), 1250),
        # A bar as low as the shrink is deep narrows to a line: it goes, and a heal cannot grow
        # it back.
        (lambda: ext.offset(skyline_bars([1, 0.5, 1]), -0.25), (2, 0), 0.5),
        (lambda: ext.heal(skyline_bars([1, 0.5, 1]), 0.5), (2, 0), 2),
        (lambda: ext.heal(skyline_bars([1, 0.5] * 1100 + [1]), 0.5), (1101, 0), 1101),
        # The arms of a C grown until they meet along a line: a slit of no width is no hole.
        (lambda: ext.offset([rect(0, 0, 3, 1), rect(0, 2, 3, 3), rect(0, 1, 1, 2)], 0.5), (1, 0), 16),
        # Triangles in a row meeting at their base corners, where the united base runs past.
        (lambda: ext.heal([q.Polygon([(x, 0), (x + 1, 0), (x + 0.5, 1)]) for x in range(3)], 0.5), (3, 0), 1.5),
        # Squares grown until they tile, two missing: holes meeting at a corner stay two holes.
        (lambda: ext.offset([rect(2 * i, 2 * j, 2 * i + 1, 2 * j + 1) for i in range(4) for j in range(4)
                             if (i, j) not in [(1, 1), (2, 2)]], 0.5), (1, 2), 64 - 8),
    ],
    ids=["bridge", "six squares", "checkerboard", "tiled checkerboard", "low bar", "low bar healed",
         "tiled low bars", "slit", "triangles", "holes at corners"],
)
def test_result_rings_by_hand(call, expected, expected_area):
    result = call()
    assert counts(result)[:2] == expected
    assert sum(p.area() for p in result) == pytest.approx(expected_area)
    assert_valid_rings(result)


def layout_family(name, seed):
    import random

    rng = random.Random(seed)
    if name.startswith("cells"):
        density = float(name.split()[1])
        return [[(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)]
                for x in range(16) for y in range(16) if rng.random() < density]
    if name == "bars":
        # Bars of eighths, overlapping, some narrower than the heal sizes.
        bars = []
        for _ in range(40):
            x, y = rng.randint(0, 48) / 8, rng.randint(0, 48) / 8
            w, h = rng.choice([0.125, 0.25, 0.375, 1, 1.5]), rng.choice([0.125, 0.25, 0.375, 1, 1.5])
            bars.append([(x, y), (x + w, y), (x + w, y + h), (x, y + h)])
        return bars
    if name == "skylines":
        rings = []
        for base, sign in ((0, 1), (7, -1)):
            ring = [(0, base)]
            for i in range(24):
                h = rng.choice([0.5, 1, 1.5, 2, 2.5, 3])
                ring += [(i, base + sign * h), (i + 1, base + sign * h)]
            ring.append((24, base))
            rings.append(ring if sign < 0 else ring[::-1])
        return rings
    # Cells of side 2.5 on a lattice turned by the 3-4-5 angle: at 2.5 times the sizes, every
    # point of the offsets lies on the grid and is exact in doubles, for Shapely as for us.
    return [[(2 * x - 1.5 * y, 1.5 * x + 2 * y) for x, y in ((i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1))]
            for i in range(8) for j in range(8) if rng.random() < 0.5]


def shapely_counts(rings, operation, size):
    geometry = pytest.importorskip("shapely.geometry")
    ops = pytest.importorskip("shapely.ops")

    def buffer(g, d):
        return g.buffer(d, join_style=2, mitre_limit=5.0)

    polygons = [geometry.Polygon(r) for r in rings]
    if operation == "offset":
        peer = ops.unary_union([buffer(p, size) for p in polygons]) if size > 0 else buffer(ops.unary_union(polygons), size)
    else:
        # Heal shrinks, grows and shrinks the union (closing first grows it).
        peer = buffer(buffer(buffer(ops.unary_union(polygons), -size / 2), size), -size / 2)
    # Rounding in doubles may leave slivers without area.
    parts = [p for p in getattr(peer, "geoms", [peer]) if p.area > 1e-9]
    holes = sum(1 for p in parts for h in p.interiors if geometry.Polygon(h).area > 1e-9)
    return len(parts), holes, sum(p.area for p in parts), sum(p.length for p in parts)


@pytest.mark.parametrize("family", ["cells 0.3", "cells 0.5", "cells 0.7", "skylines", "3-4-5", "bars"])
@pytest.mark.parametrize("operation, size", [("offset", -0.5), ("offset", -0.25), ("offset", 0.25), ("offset", 0.5),
                                             ("heal", 0.5), ("heal", -0.5), ("heal", 1.0)])
def test_offsets_and_heals_count_as_shapely(family, operation, size):
    geometry = pytest.importorskip("shapely.geometry")
    rings = layout_family(family, seed=len(family) + int(10 * size))
    if family == "3-4-5":
        size *= 2.5
    expected = shapely_counts(rings, operation, size)
    polygons = [q.Polygon(r) for r in rings]
    result = ext.offset(polygons, size) if operation == "offset" else ext.heal(polygons, size)
    assert counts(result)[:2] == expected[:2]
    assert sum(p.area() for p in result) == pytest.approx(expected[2], abs=1e-6 * expected[3])
    for p in result:
        assert geometry.Polygon(p.vertices, p.holes).is_valid


# Two grown squares and a grown bar: a corner of one grown square comes to lie inside an edge of
# the grown bar, from the bar's outer side, with the other square closing a pocket beside it.
# The ring the union reads out passes that corner twice, the corner turning with the ring; it
# comes apart into the outer ring and the pocket as a hole meeting it there.
CORNER_ON_EDGE = [[(10.535, 6.134), (7.369, 1.852), (11.651, -1.313), (14.817, 2.968)],
                  [(1.826, 6.713), (4.679, 3.019), (8.374, 5.872), (5.52, 9.567)],
                  [(1.46, 0.29), (4.97, 0.29), (4.97, 1.49), (1.46, 1.49)]]


def comb(teeth):
    """A stem down from the bar of CORNER_ON_EDGE to a long bar with teeth far enough apart to
    stay apart when grown: the grown ring gets some four points a tooth."""
    if not teeth:
        return []
    boxes = [(2, -10, 3, 0.5), (2, -12, 2 + 3 * teeth, -10)]
    boxes += [(2 + 3 * i, -15, 2.5 + 3 * i, -12) for i in range(teeth)]
    return [q.Polygon([(x0, y0), (x1, y0), (x1, y1), (x0, y1)]) for x0, y0, x1, y1 in boxes]


# With a comb the ring has more than 16,384 points (6,000 teeth).
@pytest.mark.parametrize("teeth", [0, 6000])
def test_a_corner_inside_another_parts_edge_comes_apart(teeth):
    geometry = pytest.importorskip("shapely.geometry")
    ops = pytest.importorskip("shapely.ops")
    shapes = [q.Polygon(r) for r in CORNER_ON_EDGE] + comb(teeth)
    result = ext.offset(shapes, 1.0)
    assert counts(result)[:2] == (1, 1)
    assert_valid_rings(result)
    for p in result:
        assert geometry.Polygon(p.vertices, p.holes).is_valid
    # The same region as the grown shapes give, up to the grid the corners are rounded to.
    peer = ops.unary_union([geometry.Polygon(p.vertices).buffer(1.0, join_style=2, mitre_limit=5.0) for p in shapes])
    assert sum(p.area() for p in result) == pytest.approx(peer.area, abs=peer.length * q.config.grid)


# Three grown squares closing a pocket smaller than a grid unit: rounded to the grid it is a
# point, and no hole.
POCKET_BELOW_THE_GRID = [[(35.411, 30.427), (32.294, 30.745), (31.976, 27.629), (35.092, 27.311)],
                         [(35.509, 32.484), (31.578, 29.074), (34.988, 25.143), (38.919, 28.552)],
                         [(32.469, 34.666), (29.125, 32.9), (30.891, 29.556), (34.235, 31.322)]]


@pytest.mark.parametrize("round_joins", [False, True])
def test_a_pocket_the_grid_shrinks_to_a_point_is_no_hole(round_joins):
    result = ext.offset([q.Polygon(r) for r in POCKET_BELOW_THE_GRID], 0.1, round_joins=round_joins)
    assert counts(result)[:2] == (1, 0)
    assert_valid_rings(result)
    assert all(len(r) >= 3 for p in result for r in [p.vertices, *p.holes])


# ---- a lone polygon whose offset is not one outline

DUMBBELL = q.Polygon([(0, 0), (2, 0), (2, 0.9), (3, 0.9), (3, 0), (5, 0), (5, 2), (3, 2), (3, 1.1), (2, 1.1),
                      (2, 2), (0, 2)])
# A square frame cut open by a slot narrower than twice the growth: the slot closes round a hole.
SLOTTED_FRAME = q.Polygon([(0, 0), (10, 0), (10, 10), (5.2, 10), (5.2, 8), (8, 8), (8, 2), (2, 2), (2, 8), (4.8, 8),
                           (4.8, 10), (0, 10)])


@pytest.mark.parametrize("polygon, distance, areas, hole_boxes", [
    (DUMBBELL, -0.2, [2.56, 2.56], []),
    (SLOTTED_FRAME, 0.3, [10.6 ** 2 - 5.4 ** 2], [(2.3, 2.3, 7.7, 7.7)]),
    (DUMBBELL, -1.5, [], []),
])
def test_lone_polygon_offset_into_several_rings(polygon, distance, areas, hole_boxes):
    result = ext.offset(polygon, distance)
    assert sorted(p.area() for p in result) == pytest.approx(areas)
    holes = [h for p in result for h in p.holes]
    assert [(*h.min(axis=0), *h.max(axis=0)) for h in holes] == [pytest.approx(b) for b in hole_boxes]


# ---- parts of a shrink split along bridges of no width: each ring is what it lies in
#
# Shrunk by half their width, unit cells leave bridges of no width between the parts that keep
# some area, and the clipping library splits its rings along them. The parts come out as the
# polygons they are (none as a hole of another), checked against the exact region: rectilinear
# sets on a lattice offset with mitres are their cells grown or shrunk by a square, found here by
# counting cells on a raster of a quarter unit.

STEP = 0.25

# 32 cells whose shrink by 0.5 gives three parts; one of them was read out as a hole of another.
SPLIT_CELLS = [(52, 53), (52, 54), (52, 59), (53, 54), (53, 55), (53, 56), (53, 57), (53, 58), (53, 59), (54, 52),
               (54, 54), (54, 57), (54, 58), (54, 59), (55, 54), (55, 55), (55, 57), (55, 59), (56, 55), (56, 56),
               (56, 57), (56, 59), (57, 56), (57, 57), (57, 59), (58, 57), (58, 58), (58, 59), (59, 56), (59, 57),
               (59, 58), (59, 59)]


def ring_cells(ring, x0, y0, shape):
    """The raster cells inside a rectilinear ring on the raster's lattice, from the winding of its
    vertical edges (either orientation)."""
    points = np.asarray(ring, dtype=float)
    ix = np.rint((points[:, 0] - x0) / STEP).astype(int)
    iy = np.rint((points[:, 1] - y0) / STEP).astype(int)
    assert np.allclose(ix * STEP + x0, points[:, 0]) and np.allclose(iy * STEP + y0, points[:, 1])
    jx, jy = np.roll(ix, -1), np.roll(iy, -1)
    assert not ((ix != jx) & (iy != jy)).any(), "an edge off the axes"
    steps = np.zeros((shape[0] + 1, shape[1] + 1), dtype=np.int64)
    vertical = ix == jx
    sign = np.where(jy < iy, 1, -1)[vertical]
    np.add.at(steps, (ix[vertical], np.minimum(iy, jy)[vertical]), sign)
    np.add.at(steps, (ix[vertical], np.maximum(iy, jy)[vertical]), -sign)
    return np.cumsum(np.cumsum(steps, axis=1), axis=0)[: shape[0], : shape[1]] != 0


def morphology(region, operation, size):
    """Cells grown (size > 0) or shrunk by a square of half side |size|; heals chain three."""
    def by(region, d):
        k = int(round(abs(d) / STEP))
        for axis in (0, 1):
            padded = np.pad(region, [(k + 1, k) if a == axis else (0, 0) for a in (0, 1)])
            sums = np.cumsum(padded, axis=axis, dtype=np.int64)
            window = np.take(sums, range(2 * k + 1, sums.shape[axis]), axis=axis) - \
                np.take(sums, range(0, sums.shape[axis] - 2 * k - 1), axis=axis)
            region = window > 0 if d > 0 else window == 2 * k + 1
        return region

    if operation == "offset":
        return by(region, size)
    return by(by(by(region, -size / 2), size), -size / 2)


def assert_exact_region(cells, operation, size, result):
    geometry = pytest.importorskip("shapely.geometry")
    x0, y0 = min(x for x, _ in cells) - 3, min(y for _, y in cells) - 3
    shape = (int((max(x for x, _ in cells) + 4 - x0) / STEP), int((max(y for _, y in cells) + 4 - y0) / STEP))
    given = np.zeros(shape, dtype=bool)
    for x, y in cells:
        given |= ring_cells([(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)], x0, y0, shape)
    covered = np.zeros(shape, dtype=np.int64)
    for p in result:
        assert geometry.Polygon(p.vertices, p.holes).is_valid
        region = ring_cells(p.vertices, x0, y0, shape)
        for h in p.holes:
            hole = ring_cells(h, x0, y0, shape)
            # Each hole lies in its own shell.
            assert not (hole & ~region).any()
            region &= ~hole
        assert p.area() == pytest.approx(region.sum() * STEP * STEP)
        covered += region
    # The pieces are disjoint and cover the exact region.
    assert covered.max(initial=0) <= 1
    assert np.array_equal(covered == 1, morphology(given, operation, size))


def toggled(cells, cell):
    return sorted(set(cells) ^ {cell}) if cell else cells


CALLS = [("offset", -0.5), ("offset", -0.25), ("offset", -1.0), ("offset", 0.25), ("offset", 0.5),
         ("heal", 0.5), ("heal", 1.0), ("heal", -1.0)]


@pytest.mark.parametrize("toggle", [None] + [(52 + i, 52 + j) for i in range(8) for j in range(8)])
def test_parts_of_a_split_shrink_are_polygons_of_their_own(toggle):
    # The set above and each set one cell away from it in its 8 x 8 window.
    cells = toggled(SPLIT_CELLS, toggle)
    polygons = squares_at(cells)
    for operation, size in CALLS:
        result = ext.offset(polygons, size) if operation == "offset" else ext.heal(polygons, size)
        assert_exact_region(cells, operation, size, result)


def test_split_shrink_by_hand():
    result = ext.offset(squares_at(SPLIT_CELLS), -0.5)
    assert sorted((p.area(), len(p.holes)) for p in result) == [(1, 0), (2, 0), (2, 0)]


@pytest.mark.parametrize("seed", range(6))
def test_random_cells_offset_and_healed_are_their_exact_region(seed):
    import random

    rng = random.Random(seed)
    n = 12
    density = (0.5, 0.6, 0.7)[seed % 3]
    cells = [(x, y) for x in range(n) for y in range(n) if rng.random() < density]
    polygons = squares_at(cells)
    for operation, size in CALLS:
        result = ext.offset(polygons, size) if operation == "offset" else ext.heal(polygons, size)
        assert_exact_region(cells, operation, size, result)
