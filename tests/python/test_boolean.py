import warnings

import numpy as np
import pytest

import quarvane as q
from quarvane import extension as ext

OPERATION_ERROR = "Argument 'operation' must be one of '+', '*', '-', or '^'."


def area(polygons):
    return sum(p.area() for p in polygons)


def rect(x0, y0, x1, y1):
    return q.Rectangle((x0, y0), (x1, y1))


@pytest.mark.parametrize("operation", ["", "++", "/", "+*"])
def test_bad_operation_comes_before_operands(operation):
    with pytest.raises(ValueError) as info:
        ext.boolean(None, rect(0, 0, 1, 1), operation)
    assert str(info.value) == OPERATION_ERROR


class Symbol(str):
    pass


# The usual positional call is read apart from the keyword parser: every form of the call gives
# the same intersection, (1, 0.5)-(2, 1).
@pytest.mark.parametrize(
    "operation, by_keyword",
    [("*", ()), (Symbol("*"), ()), ("*", ("operation",)), ("*", ("operand1", "operand2", "operation"))],
)
def test_call_forms_agree(operation, by_keyword):
    names = ("operand1", "operand2", "operation")
    values = (rect(0, 0, 2, 1), rect(1, 0.5, 3, 2), operation)
    args = [v for n, v in zip(names, values) if n not in by_keyword]
    kwargs = {n: v for n, v in zip(names, values) if n in by_keyword}
    result = ext.boolean(*args, **kwargs)
    assert len(result) == 1
    assert result[0].area() == pytest.approx(0.5)
    assert sorted(result[0].vertices.tolist()) == [[1, 0.5], [1, 1], [2, 0.5], [2, 1]]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("+", 4), {}, TypeError, "boolean() takes at most 3 arguments (4 given)"),
        ((), {}, TypeError, "boolean() missing required argument 'operation' (pos 3)"),
        ((3,), {}, TypeError, "boolean() argument 3 must be str, not int"),
        (("+",), {"x": 1}, TypeError, "boolean() takes at most 3 arguments (4 given)"),
        (("\0",), {}, ValueError, "embedded null character"),
        (("+\0",), {}, ValueError, "embedded null character"),
        (("\u20ac",), {}, ValueError, OPERATION_ERROR),
        (("\u012b",), {}, ValueError, OPERATION_ERROR),
    ],
)
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        ext.boolean(rect(0, 0, 1, 1), rect(0, 0, 1, 1), *args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "operand1, operand2, message",
    [
        (None, [], "'operand1' cannot be 'None'."),
        ([], None, "'operand2' cannot be 'None'."),
        (3, [], "'operand1' must be an instance of Polygon, Path, Reference, Component, or an iterable of those."),
        ([], [[rect(0, 0, 1, 1)]], "'operand2' must be an instance of Polygon, Path, Reference, Component, or an iterable of those."),
        ("ab", [], "'operand1' must be an instance of Polygon, Path, Reference, Component, or an iterable of those."),
    ],
)
def test_operand_errors(operand1, operand2, message):
    with pytest.raises(TypeError) as info:
        ext.boolean(operand1, operand2, "+")
    assert str(info.value) == message


def test_four_operations_and_orientation():
    square = [(0, 0), (2, 0), (2, 2), (0, 2)]
    a_ccw = q.Polygon(square)
    a_cw = q.Polygon(square[::-1])
    b = rect(1, 1, 3, 3)
    for a in (a_ccw, a_cw):
        for operation, count, expected in [("+", 1, 7), ("*", 1, 1), ("-", 1, 3), ("^", 2, 6)]:
            result = ext.boolean(a, b, operation)
            assert len(result) == count
            assert all(isinstance(p, q.Polygon) for p in result)
            assert area(result) == pytest.approx(expected)


def test_annulus_and_cross():
    annulus = q.Circle(5, inner_radius=3)
    cross = [rect(-5.5, -1, 5.5, 1), rect(-1, -5.5, 1, 5.5)]
    assert len(ext.boolean(annulus, cross, "+")) == 1
    assert len(ext.boolean(annulus, cross, "-")) == 4


def test_empty_operands_and_merged_outline():
    pair = [rect(0, 0, 2, 1), rect(1, 0, 3, 1)]
    merged = ext.boolean(pair, [], "-")
    assert len(merged) == 1 and area(merged) == pytest.approx(3)
    assert ext.boolean(pair, [], "*") == []
    assert ext.boolean([], [], "+") == []


def test_half_grid_rounds_up(restore_config):
    # With a grid of 0.002 the corner 0.001 falls at half a step and rounds up on both axes.
    q.config.grid = 0.002
    result = ext.boolean(rect(0.001, 0.001, 1.001, 1.001), [], "+")
    xs = sorted({x for x, _ in result[0].vertices})
    ys = sorted({y for _, y in result[0].vertices})
    assert xs == pytest.approx([0.002, 1.002]) and ys == pytest.approx([0.002, 1.002])


def star(rng, cx, cy):
    import math

    k = rng.randint(3, 12)
    return [(round(cx + 5 * (0.5 + rng.random()) * math.cos(2 * math.pi * i / k), 3),
             round(cy + 5 * (0.5 + rng.random()) * math.sin(2 * math.pi * i / k), 3)) for i in range(k)]


@pytest.mark.parametrize("partner", ["shifted in x", "shifted in y", "other star"])
def test_no_result_polygon_without_area(partner):
    # Copies one grid step apart and stars meeting at a vertex cut slivers whose snapped rings
    # collapse; none of them may come back.
    import random

    rng = random.Random(5)
    for _ in range(150):
        a = star(rng, 0, 0)
        if partner == "shifted in x":
            b = [(x + 0.001, y) for x, y in a]
        elif partner == "shifted in y":
            b = [(x, y + rng.choice((0.001, -0.001))) for x, y in a]
        else:
            b = star(rng, rng.choice((0, 0.001)), 0)
        for operation in "+*-^":
            for p in ext.boolean(q.Polygon(a), q.Polygon(b), operation):
                assert len(p.vertices) >= 3 and p.area() > 0, (a, b, operation)
                assert all(len(h) >= 3 for h in p.holes), (a, b, operation)


def test_results_are_new_and_repeatable():
    a, b = rect(0, 0, 2, 2), rect(1, 1, 3, 3)
    first, second = ext.boolean(a, b, "^"), ext.boolean(a, b, "^")
    assert [p.vertices.tolist() for p in first] == [p.vertices.tolist() for p in second]
    ids = {p._id for p in first + second}
    assert len(ids) == 4


@pytest.mark.parametrize("sides", [4, 9000])  # the large one runs on another thread
def test_lone_polygon_operand_is_left_as_it_was(sides):
    angles = np.arange(sides) * (2 * np.pi / sides)
    ring = np.round(np.column_stack((np.cos(angles), np.sin(angles))), 3)
    a, b = q.Polygon(ring), q.Polygon(ring + 0.5)
    vertices, identifier = a.vertices.copy(), a._id
    for operation in "+*-^":
        lone = ext.boolean(a, b, operation)
        listed = ext.boolean([a], [b], operation)
        assert [p.vertices.tolist() for p in lone] == [p.vertices.tolist() for p in listed]
        assert lone and all(p._id not in (identifier, b._id) for p in lone)
        # A result shares nothing with the operand: changing it leaves the operand alone.
        lone[0].translate((1, 1))
    assert ext.boolean(a, a, "-") == []
    assert a.vertices.tolist() == vertices.tolist() and a._id == identifier


def test_far_out_extent_refused():
    with pytest.raises(RuntimeError, match="refused"):
        ext.boolean([rect(-30000, 0, -29999, 1), rect(29999, 0, 30000, 1)], [], "+")


def small_hierarchy():
    # An explicit technology, so that the configured default stays unset for other tests.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = q.basic_technology()
    cell = q.Component("cell", technology)
    cell.add((1, 0), rect(0, 0, 1, 1))
    cell.add((2, 0), rect(0, 0, 2, 0.5))
    array = q.Reference(cell, origin=(10, 0), columns=3, spacing=(3, 0))
    top = q.Component("top", technology)
    top.add(array)
    return cell, array, top


def test_components_and_references_as_operands():
    cell, array, top = small_hierarchy()
    # Every layer of the component, joined: a 1 x 1 square and a 2 x 0.5 bar.
    assert area(ext.boolean(cell, [], "+")) == pytest.approx(1.5)
    # One transformed copy per repetition, through references at every depth.
    for operand in (array, top, [array]):
        result = ext.boolean(operand, [], "+")
        assert len(result) == 3
        assert area(result) == pytest.approx(4.5)
    mixed = ext.boolean([rect(-5, 0, -4, 1), cell], top, "^")
    assert area(mixed) == pytest.approx(1 + 1.5 + 4.5)


def test_hierarchy_through_offset_heal_and_envelope():
    cell, array, top = small_hierarchy()
    assert len(ext.offset(array, 0.6)) == 1
    assert area(ext.heal(top, 0.6)) == pytest.approx(3 * 1.0)
    box = ext.envelope(top, use_box=True)
    assert box.center.tolist() == pytest.approx([14, 0.5]) and box.size.tolist() == pytest.approx([8, 1])
    with pytest.raises(RuntimeError, match="No valid operands found."):
        ext.envelope(q.Component("empty", top.technology))


def counts(polygons):
    return len(polygons), sum(len(p.holes) for p in polygons)


def simple_rings(polygons):
    rings = [r for p in polygons for r in [p.vertices, *p.holes]]
    return all(len({tuple(v) for v in r}) == len(r) for r in rings)


# Rings that meet at a vertex are rings of their own; the counts are Shapely's.
@pytest.mark.parametrize(
    "operand1, operand2, operation, expected, expected_area",
    [
        (rect(0, 0, 3, 3), [rect(1, 1, 1.5, 1.5), rect(1.5, 1.5, 2, 2)], "-", (1, 2), 8.5),
        (rect(0, 0, 4, 4), [rect(1, 1, 1.5, 1.5), rect(1.5, 1.5, 2, 2), rect(2, 2, 2.5, 2.5)], "-", (1, 3), 15.25),
        (rect(0, 0, 3, 3), q.Polygon([(0, 0), (1, 0.5), (0.5, 1)]), "-", (1, 1), 8.625),
        (rect(0, 0, 3, 3), q.Polygon([(1, 0), (2, 1), (1, 1.5)]), "-", (1, 1), 8.25),
        ([rect(0, 0, 1, 1), rect(1, 1, 2, 2)], [], "+", (2, 0), 2),
        (rect(0, 0, 4, 4), [q.Polygon([(1, 1), (2, 2), (1, 2.5)]), q.Polygon([(2, 2), (3, 1), (3, 3)])], "-", (1, 2), 14.25),
        ([rect(0, 0, 2, 2), rect(2, 2, 4, 4)], rect(1, 1, 3, 3), "^", (4, 0), 8),
    ],
    ids=["two holes", "chain of holes", "hole at a corner", "hole at an edge", "two squares", "triangles", "xor"],
)
def test_rings_touching_at_a_vertex_come_apart(operand1, operand2, operation, expected, expected_area):
    result = ext.boolean(operand1, operand2, operation)
    assert counts(result) == expected
    assert area(result) == pytest.approx(expected_area)
    assert simple_rings(result)


def cell_rings(n, seed, rotation=0.0):
    import math
    import random

    rng = random.Random(seed)
    c, s = math.cos(rotation), math.sin(rotation)
    rings = []
    for i in range(n):
        for j in range(n):
            if rng.random() < 0.5:
                square = [(i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1)]
                rings.append([(round(c * x - s * y, 3), round(s * x + c * y, 3)) for x, y in square])
    return rings


@pytest.mark.parametrize("seed, rotation", [(1, 0.0), (2, 0.0), (3, 0.0), (4, 0.3)])
def test_xor_of_cell_sets_counts_as_shapely(seed, rotation):
    geometry = pytest.importorskip("shapely.geometry")
    ops = pytest.importorskip("shapely.ops")
    a, b = cell_rings(24, seed, rotation), cell_rings(24, seed + 50, rotation)
    result = ext.boolean([q.Polygon(r) for r in a], [q.Polygon(r) for r in b], "^")
    peer = ops.unary_union([geometry.Polygon(r) for r in a]).symmetric_difference(
        ops.unary_union([geometry.Polygon(r) for r in b]))
    parts = list(peer.geoms)
    assert counts(result) == (len(parts), sum(len(p.interiors) for p in parts))
    assert area(result) == pytest.approx(peer.area, abs=1e-6)
    assert simple_rings(result)


# Operands whose edges run within a grid step of each other, turned by any angle: rounded to the
# grid, the result's edges crossed (a ring through itself, two polygons through each other, a
# ring touching itself inside an edge). Every result ring must be simple, and the polygons apart.
SQUARE_A = [(1.20199, 0.64671), (1.54321, 1.29823), (0.89169, 1.63945), (0.55047, 0.98793)]
SQUARE_B = [(1.90231, 0.7236), (2.35277, 1.19986), (1.87652, 1.65032), (1.42605, 1.17407)]
NEAR_SQUARES = [
    [[(0.43474, 0.88199), (1.65891, 1.04646), (1.49443, 2.27063), (0.27026, 2.10616)],
     [(1.50177, 1.63232), (1.83927, 3.09177), (0.37982, 3.42926), (0.04232, 1.96981)]],
    [[(0.4358, 0.88121), (1.65969, 1.04775), (1.49315, 2.27164), (0.26925, 2.1051)],
     [(1.50156, 1.63334), (1.8366, 3.09336), (0.37658, 3.42839), (0.04154, 1.96837)]],
]
NEAR_TRIANGLES = [
    [[(0.72108, 1.61221), (0.9813, 2.37032), (0.22319, 2.63054)],
     [(0.60155, 1.74497), (1.62561, 2.08678), (1.28379, 3.11083), (0.25974, 2.76902)]],
    [[(0.72472, 1.60968), (0.98591, 2.36745), (0.22814, 2.62865)],
     [(0.60536, 1.74259), (1.62986, 2.08309), (1.28935, 3.10758), (0.26487, 2.76708)]],
]
NEAR_SQUARE_AND_DIAMOND = [
    [[(0.48853, 1.14174), (1.8165, 1.14174), (1.8165, 2.46971), (0.48853, 2.46971)]],
    [[(0.78879, -0.51934), (1.70825, 0.39806), (0.79085, 1.31751), (-0.12861, 0.40011)],
     [(0.49197, 1.14225), (1.81993, 1.14076), (1.82142, 2.46873), (0.49345, 2.47022)]],
]
NEAR_DIAMONDS = [[(1.47859, 1.38528), (1.74041, 1.6471), (1.47859, 1.90893), (1.21676, 1.6471)],
                 [(1.47991, 1.38165), (1.74217, 1.64302), (1.4808, 1.90529), (1.21852, 1.64391)],
                 [(2.44998, 1.21554), (3.06222, 1.82571), (2.45205, 2.43796), (1.83981, 1.82779)]]


@pytest.mark.parametrize(
    "operation, operand1, operand2",
    [
        ("+", [SQUARE_A], [SQUARE_B]),
        ("^", [SQUARE_A], [SQUARE_B]),
        ("-", *NEAR_SQUARES),
        ("^", *NEAR_SQUARES),
        ("*", *NEAR_TRIANGLES),
        ("^", *NEAR_SQUARE_AND_DIAMOND),
        ("offset", NEAR_DIAMONDS, []),
    ],
    ids=["union", "xor", "difference", "xor near", "intersection", "xor touching itself", "offset"],
)
def test_results_rounded_to_the_grid_do_not_cross(operation, operand1, operand2):
    geometry = pytest.importorskip("shapely.geometry")
    ops = pytest.importorskip("shapely.ops")
    a = [q.Polygon(r) for r in operand1]
    b = [q.Polygon(r) for r in operand2]
    if operation == "offset":
        result = ext.offset(a, 0.1)
        peer = ops.unary_union([geometry.Polygon(p.vertices).buffer(0.1, join_style=2, mitre_limit=5.0) for p in a])
    else:
        result = ext.boolean(a, b, operation)
        # The operands as the grid holds them, exactly in Shapely's doubles.
        sa = ops.unary_union([geometry.Polygon(p.vertices) for p in a])
        sb = ops.unary_union([geometry.Polygon(p.vertices) for p in b])
        peer = {"+": sa.union, "*": sa.intersection, "-": sa.difference, "^": sa.symmetric_difference}[operation](sb)
    shapes = [geometry.Polygon(p.vertices, p.holes) for p in result]
    assert all(s.is_valid for s in shapes)
    for i, s in enumerate(shapes):
        for t in shapes[i + 1:]:
            assert s.intersection(t).area < 1e-12
    # The same region, within the grid along its boundary.
    assert area(result) == pytest.approx(peer.area, abs=peer.length * q.config.grid)


# ---- results of two simple rings rounded to the grid
#
# Operands in database units (1e-5 µm) on the grid given, and the result checked independently of
# the package: each ring simple and no two rings crossing or running along each other the same
# way (exact integers), each polygon valid and no two overlapping (Shapely, exact on integers next
# to the origin), and the area Shapely's within the grid along the boundaries.

def orient(a, b, c):
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])


def doubled_area(ring):
    return sum(p[0] * q[1] - q[0] * p[1] for p, q in zip(ring, ring[1:] + ring[:1]))


def edges_meet(p, q, s, t):
    """Segments pq and st share a point."""
    d1, d2, d3, d4 = orient(s, t, p), orient(s, t, q), orient(p, q, s), orient(p, q, t)
    if d1 * d2 < 0 and d3 * d4 < 0:
        return True
    within = lambda v, a, b: min(a[0], b[0]) <= v[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= v[1] <= max(a[1], b[1])
    return ((d1 == 0 and within(p, s, t)) or (d2 == 0 and within(q, s, t)) or (d3 == 0 and within(s, p, q))
            or (d4 == 0 and within(t, p, q)))


def ring_faults(ring):
    n = len(ring)
    if n < 3 or len(set(ring)) != n or doubled_area(ring) == 0:
        return "degenerate ring"
    for i in range(n):
        for j in range(i + 1, n):
            p, q, s, t = ring[i], ring[(i + 1) % n], ring[j], ring[(j + 1) % n]
            if j == i + 1 or (i == 0 and j == n - 1):
                if j != i + 1:
                    p, q, s, t = s, t, p, q
                # Neighbours meet at q == s only: not folding back along each other.
                if orient(p, q, t) == 0 and (t[0] - q[0]) * (p[0] - q[0]) + (t[1] - q[1]) * (p[1] - q[1]) > 0:
                    return "ring folds back"
            elif edges_meet(p, q, s, t):
                return "ring not simple"
    return None


def rings_apart(r1, r2, same_polygon):
    """No crossing; along one line only opposite ways, and only between two polygons."""
    for p, q in zip(r1, r1[1:] + r1[:1]):
        for s, t in zip(r2, r2[1:] + r2[:1]):
            d1, d2, d3, d4 = orient(s, t, p), orient(s, t, q), orient(p, q, s), orient(p, q, t)
            if d1 * d2 < 0 and d3 * d4 < 0:
                return False
            if d1 == 0 and d2 == 0:
                k = 0 if p[0] != q[0] else 1
                if max(min(p[k], q[k]), min(s[k], t[k])) < min(max(p[k], q[k]), max(s[k], t[k])):
                    same_way = (q[0] - p[0]) * (t[0] - s[0]) + (q[1] - p[1]) * (t[1] - s[1]) > 0
                    if same_way or same_polygon:
                        return False
    return True


def check_valid_result(result, a, b, operation, g):
    geometry = pytest.importorskip("shapely.geometry")
    units = lambda ring: [(round(x * 1e5), round(y * 1e5)) for x, y in ring.tolist()]
    polys = [(units(p.vertices), [units(h) for h in p.holes]) for p in result]
    ox, oy = a[0]
    rings = []
    for k, (outer, holes) in enumerate(polys):
        rings += [(k, outer if doubled_area(outer) > 0 else outer[::-1])]
        rings += [(k, h if doubled_area(h) < 0 else h[::-1]) for h in holes]
    for _, r in rings:
        assert ring_faults(r) is None, (ring_faults(r), r)
    for i, (k1, r1) in enumerate(rings):
        for k2, r2 in rings[i + 1:]:
            assert rings_apart(r1, r2, k1 == k2), (r1, r2)
    moved = lambda r: [(x - ox, y - oy) for x, y in r]
    shapes = [geometry.Polygon(moved(o), [moved(h) for h in hs]) for o, hs in polys]
    assert all(s.is_valid for s in shapes)
    for i, s in enumerate(shapes):
        for t in shapes[i + 1:]:
            assert not s.relate_pattern(t, "2********"), "pieces overlap"
    sa, sb = geometry.Polygon(moved(a)), geometry.Polygon(moved(b))
    peer = {"+": sa.union, "*": sa.intersection, "-": sa.difference, "^": sa.symmetric_difference}[operation](sb)
    ours = sum(abs(doubled_area(o)) - sum(abs(doubled_area(h)) for h in hs) for o, hs in polys) / 2
    assert ours == pytest.approx(peer.area, abs=(peer.length + sa.length + sb.length) * g + 4 * g * g)


# The smallest cases found (a polygon inside another, holes outside their outer ring, overlapping
# pieces, a ring through itself), then one of each family where rounding broke a result: slivers,
# rings touching at a point, collinear bases, a 4-unit grid, 2-opt rings, far coordinates, lattice
# rings, nested and rotated copies, tiny rings.
ROUNDED_RING_CASES = [
    ("+", 100, [(-2100, -2200), (-1400, -4000), (-700, -2100), (-1500, -4300), (3200, -200)],
     [(-800, -2400), (-1100, -3100), (4000, -200)]),
    ("+", 100, [(1500, 2200), (900, 1400), (600, 900)], [(600, 1100), (100, 1700), (1500, 0)]),
    ("-", 100, [(2500, 1100), (1600, 1500), (2900, 2000), (2400, 300)],
     [(2600, 1100), (2200, 1200), (2900, 1100), (2400, 1500), (700, 700)]),
    ("^", 100, [(0, 0), (-24900, 13100), (-12500, 6500)], [(7200, -3700), (-6300, 3300), (-15200, 8000)]),
    ("^", 100, [(0, 0), (600, 9700), (200, 4800)], [(100, 400), (400, 6100), (500, 9700)]),
    ('+', 100, [(-16100, -23300), (-9600, 15300), (-11500, 4000)], [(700, 700), (-18500, -23700), (-8700, -11500)]),  # sliver
    ('+', 100, [(700, -200), (-1500, -800), (-1100, -700)], [(500, -200), (-700, 900), (-600, -1700), (-300, -2100), (1100, -300), (200, -300)]),  # touching
    ('^', 100, [(-1600, -800), (-200, -800), (1900, -600)], [(-800, -800), (200, -800), (2000, -400)]),  # collinear
    ('+', 100, [(18600, 2700), (-900, -8200), (13400, -200)], [(-14100, -21200), (16500, 2900), (-7700, -16000)]),  # sliver
    ('^', 4, [(988, -864), (340, 960), (-232, -16), (-848, 148), (640, -872)], [(356, 960), (-232, -16), (-852, 148), (648, -872), (980, -864)]),  # grid4
    ('+', 100, [(1100, 1000), (4800, 4300), (2000, 1800)], [(1400, -1400), (2000, 5000), (1900, 4200)]),  # sliver
    ('^', 100, [(1100, -1100), (-600, 1000), (1400, -1500)], [(-1200, 1500), (-600, 1200), (1400, 1100), (1900, -600), (1900, -1500), (-1100, -400), (-1900, -1400)]),  # two_opt
    ('+', 100, [(215435869500, 329409000), (215435885000, 329427900), (215435881800, 329424200)], [(215435882800, 329437100), (215435883500, 329400900), (215435883100, 329421400)]),  # far
    ('+', 100, [(-3000, 0), (2500, 3000), (3000, 1000), (500, -1000), (1000, -500), (0, -500), (-1500, -500)], [(2500, 1500), (-500, 500), (-2000, 3000), (-3000, 3000), (-3000, -500), (-3000, -2500), (1500, -500), (-2000, -2000)]),  # lattice
    ('^', 100, [(-2600, 900), (3700, 2400), (-1200, 1200)], [(5000, -100), (1300, 2200), (-2400, 4400), (-1900, 0), (-2500, -4300), (900, -1500)]),  # sliver
    ('^', 100, [(1100, 4600), (-4500, -2700), (-1200, 1600)], [(5000, 100), (1600, 2800), (-2600, 4300), (-3300, 100), (-2500, -4400), (1400, -2500)]),  # sliver
    ('+', 100, [(-5826413098500, 1964821100), (-5826413098500, 1964821400), (-5826413098200, 1964821100), (-5826413098500, 1964821600), (-5826413098600, 1964821400)], [(-5826413098300, 1964821200), (-5826413098800, 1964821300), (-5826413098700, 1964821200), (-5826413098500, 1964820900), (-5826413098400, 1964821100)]),  # far
    ('^', 100, [(8000, 13700), (-7100, 8700), (-1300, 10600)], [(25000, -700), (5700, 9700), (-12600, 21600), (-5500, -100), (-12300, -21800), (4000, -6700)]),  # sliver
    ('+', 100, [(22800, -5900), (-9300, -21000), (8600, -12600)], [(17700, -15800), (-9700, 7900), (2100, -2400)]),  # sliver
    ('+', 100, [(400, -500), (100, -200), (500, 400), (-400, 200), (100, 300), (200, 200), (0, 0), (0, -300)], [(300, -500), (100, -200), (400, 300), (-400, 100), (100, 200), (200, 100), (0, 0), (0, -300)]),  # nested
    ('+', 100, [(-1000, -800), (1800, -1200), (-200, -900)], [(-400, 1100), (1000, -1700), (600, -400)]),  # sliver
    ('^', 100, [(300, 200), (400, 200), (0, 400)], [(300, 200), (500, 200), (-600, 600)]),  # collinear
    ('+', 100, [(-19300, -20800), (22400, 17800), (700, -2300)], [(-10900, 20900), (8400, -19000), (-2600, 4300)]),  # sliver
    ('^', 100, [(1700, 1000), (-700, 500), (900, 800)], [(2000, -100), (700, 1100), (-1000, 1700), (-1000, 0), (-1000, -1700), (400, -700)]),  # sliver
    ('+', 100, [(974441300, 14069063400), (974438200, 14069065500), (974440400, 14069064000)], [(974439800, 14069066800), (974440100, 14069061200), (974439900, 14069065200)]),  # far
    ('^', 100, [(1200, 1500), (-500, 0), (300, 700)], [(2000, 100), (700, 1200), (-1000, 1700), (-500, 0), (-1000, -1700), (500, -800)]),  # sliver
    ('^', 100, [(19100, 9800), (2200, 7700), (12600, 9000)], [(25000, 100), (8600, 14900), (-11900, 22000), (-7200, -200), (-13200, -21200), (5600, -9600)]),  # sliver
    ('+', 100, [(500, 300), (500, -200), (400, -100), (-100, 400), (-600, -500), (600, -200)], [(600, 200), (500, -300), (400, -200), (0, 400), (-700, -400), (600, -300)]),  # rotated
    ('+', 100, [(4400, -2900), (-3200, 0), (3600, -2600)], [(5000, 100), (1700, 3000), (-2500, 4300), (-1700, 0), (-2400, -4400), (1500, -2600)]),  # sliver
    ('+', 100, [(-300, 300), (1800, 100), (700, 200)], [(1400, 1600), (1800, -1000), (1600, 1200)]),  # sliver
    ('+', 100, [(4400, 3400), (-1200, 2400), (1000, 2800)], [(4400, 2300), (-4900, 3600), (-3400, 3100)]),  # sliver
    ('+', 100, [(400, 500), (500, 300), (0, -400), (0, -100), (-400, 200), (-400, 300), (100, 300), (200, 300), (400, 300)], [(500, 200), (-100, -200), (-500, -500)]),  # two_opt
    ('^', 4, [(-152, -72), (-176, -8), (92, 40)], [(-180, -8), (96, 40), (148, -260)]),  # grid4
    ('^', 100, [(-9500, -9600), (-1800, 17100), (-7200, -1600)], [(25000, -300), (6700, 12100), (-12400, 21700), (-14000, 0), (-12700, -21600), (6900, -12100)]),  # sliver
    ('^', 100, [(0, 300), (-400, 0), (300, 500)], [(-100, 700), (-200, 0), (200, -100), (0, 800)]),  # tiny
    ('+', 100, [(600, 600), (-400, -600), (300, -400)], [(-500, 0), (100, 100), (600, 200)]),  # two_opt
    ('+', 100, [(1900, -600), (-400, 100), (900, -300)], [(0, 1900), (1600, -1200), (1100, 300)]),  # sliver
    ('^', 100, [(-3300, 0), (-500, -800), (-1500, -2500), (3300, -3000), (-100, -500)], [(-1300, -300), (0, -700), (-400, -1500), (1800, -1700), (200, -600)]),  # nested
]


@pytest.mark.parametrize("operation, grid, ring_a, ring_b", ROUNDED_RING_CASES)
def test_rounded_results_of_two_rings_are_valid(restore_config, operation, grid, ring_a, ring_b):
    q.config.grid = grid * 1e-5
    result = ext.boolean(q.Polygon([(x * 1e-5, y * 1e-5) for x, y in ring_a]),
                         q.Polygon([(x * 1e-5, y * 1e-5) for x, y in ring_b]), operation)
    check_valid_result(result, ring_a, ring_b, operation, grid)


# The same rings under every operation, and rotated about the origin by a quarter turn (exact), so
# that each case's family is met from other sides.
@pytest.mark.parametrize("turn", [0, 1, 2, 3])
def test_rounded_results_of_two_rings_are_valid_under_every_operation(restore_config, turn):
    def turned(ring):
        for _ in range(turn):
            ring = [(-y, x) for x, y in ring]
        return ring
    for _, grid, ring_a, ring_b in ROUNDED_RING_CASES:
        q.config.grid = grid * 1e-5
        a, b = turned(ring_a), turned(ring_b)
        pa = q.Polygon([(x * 1e-5, y * 1e-5) for x, y in a])
        pb = q.Polygon([(x * 1e-5, y * 1e-5) for x, y in b])
        for operation in "+*-^":
            check_valid_result(ext.boolean(pa, pb, operation), a, b, operation, grid)
