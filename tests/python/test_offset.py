import math

import pytest

import quarvane as q
from quarvane import extension as ext


def rect(x0, y0, x1, y1):
    return q.Rectangle((x0, y0), (x1, y1))


def bounds(polygons):
    xs = [x for p in polygons for x, _ in p.vertices]
    ys = [y for p in polygons for _, y in p.vertices]
    return (min(xs), min(ys), max(xs), max(ys))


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
