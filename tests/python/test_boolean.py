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
