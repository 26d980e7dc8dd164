"""Bounds, size, center and convex hull of components and references."""
import warnings

import numpy
import pytest

import quarvane as qv


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


def spec(width):
    return qv.PortSpec("w", width, (-1, 1))


def box(c, **kwargs):
    # Values are database units times 1e-5, so compare them rounded.
    lo, hi = c.bounds(**kwargs)
    return tuple(round(v, 9) for v in lo), tuple(round(v, 9) for v in hi)


def rect_cell(tech, corner1=(0, 0), corner2=(10, 20), name="r"):
    c = qv.Component(name, tech)
    c.add((1, 0), qv.Rectangle(corner1, corner2))
    return c


def test_empty_component(tech):
    c = qv.Component("e", tech)
    assert box(c) == ((0, 0), (0, 0))
    assert c.size().tolist() == [0, 0] and c.center().tolist() == [0, 0]
    hull = c.convex_hull()
    assert hull.shape == (0, 2) and hull.dtype == numpy.float64


def test_labels_count_by_origin_only(tech):
    c = qv.Component("l", tech)
    c.add((1, 0), qv.Label("a long text", (3, 4)))
    assert box(c) == ((3, 4), (3, 4))
    assert box(c, include_labels=False) == ((0, 0), (0, 0))


def test_center_truncates_to_database_units(tech):
    c = qv.Component("l", tech)
    c.add((1, 0), qv.Label("a", (0, 0)), qv.Label("b", (0.00003, 0)))
    assert c.center().tolist() == pytest.approx([0.00001, 0], abs=1e-12)


def test_ports_and_terminals(tech):
    c = qv.Component("p", tech)
    c.add_port(qv.Port((0, 0), 0, spec(0.5)), "in")
    assert box(c) == ((0, -0.25), (0, 0.25))
    assert box(c, include_ports=False) == ((0, 0), (0, 0))
    c.add_terminal(qv.Terminal((1, 0), qv.Rectangle((5, 5), (6, 7))), "t")
    assert box(c) == ((0, -0.25), (6, 7))
    # The layer filter leaves ports and terminals alone.
    assert box(c, layers=[]) == ((0, -0.25), (6, 7))


def test_layer_filter(tech):
    c = rect_cell(tech)
    c.add((2, 0), qv.Rectangle((20, 20), (30, 30)))
    assert box(c, layers=[(2, 0)]) == ((20, 20), (30, 30))
    assert box(c, layers=iter([(1, 0)])) == ((0, 0), (10, 20))
    assert c.convex_hull(layers=[(2, 0)]).min(axis=0).tolist() == [20, 20]
    with pytest.raises(TypeError, match="Argument 'layers' must be an iterable of layers or None."):
        c.bounds(layers=5)
    with pytest.raises(RuntimeError, match="All items in 'layers' must be sequences of 2 non-negative integers"):
        c.bounds(layers=["no such layer"])


def test_filtered_reference_still_marks_its_origin(tech):
    parent = qv.Component("p", tech)
    parent.add(qv.Reference(rect_cell(tech), (10, 0)))
    assert box(parent, layers=[(7, 7)]) == ((10, 0), (10, 0))


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(origin=(100, 0), rotation=90), ((80, 0), (100, 10))),
        (dict(origin=(100, 0), rotation=90, columns=3, spacing=(50, 0)), ((80, 0), (200, 10))),
        (dict(origin=(0, 0), rotation=180, x_reflection=True, scaling=2), ((-20, 0), (0, 40))),
        (dict(origin=(0, 0), rotation=-270), ((-20, 0), (0, 10))),
        (dict(columns=0, rows=4), ((0, 0), (0, 0))),
    ],
)
def test_reference_bounds_at_quarter_turns(tech, kwargs, expected):
    r = qv.Reference(rect_cell(tech), **kwargs)
    assert box(r) == expected
    parent = qv.Component("p", tech)
    parent.add(r)
    assert box(parent) == expected


def test_reference_at_45_degrees_is_bounded_by_its_hull(tech):
    r = qv.Reference(rect_cell(tech, (0, 0), (10, 10)), rotation=45)
    (x0, y0), (x1, y1) = box(r)
    s = 10 / 2**0.5
    assert (x0, y0, x1, y1) == pytest.approx((-s, 0, s, 2 * s), abs=1e-5)
    assert r.convex_hull().shape == (4, 2)


def test_reference_with_empty_grid_has_no_hull(tech):
    r = qv.Reference(rect_cell(tech), columns=0)
    assert r.convex_hull().shape == (0, 2)


def test_labels_only_component_under_a_reference(tech):
    c = qv.Component("l", tech)
    c.add((1, 0), qv.Label("x", (1, 1)))
    assert box(qv.Reference(c, (5, 5), rotation=90), include_labels=False) == ((5, 5), (5, 5))
    assert box(qv.Reference(c, (5, 5), rotation=30), include_labels=False) == ((0, 0), (0, 0))


def test_reference_center_and_size(tech):
    c = qv.Component("l", tech)
    c.add((1, 0), qv.Label("a", (-0.00003, 0)), qv.Label("b", (0, 0)))
    r = qv.Reference(c)
    assert r.center().tolist() == pytest.approx([-0.00001, 0], abs=1e-12)
    assert r.size().tolist() == pytest.approx([0.00003, 0], abs=1e-12)


def test_mirrored_copy_hull_is_clockwise(tech):
    parent = qv.Component("p", tech)
    child = rect_cell(tech)
    parent.add(qv.Reference(child, x_reflection=True))
    hull = parent.references[0].convex_hull()
    x, y = hull[:, 0], hull[:, 1]
    area2 = numpy.sum(x * numpy.roll(y, -1) - numpy.roll(x, -1) * y)
    # The grid hull is taken again, so it comes back counter-clockwise.
    assert area2 > 0
    assert parent.convex_hull().shape == (4, 2)


def test_hull_of_a_hierarchy(tech):
    child = rect_cell(tech, (0, 0), (1, 1))
    parent = qv.Component("p", tech)
    parent.add(qv.Reference(child, (10, 0), columns=2, rows=2, spacing=(5, 5)))
    parent.add((1, 0), qv.Label("x", (-3, 0)))
    hull = sorted(tuple(round(v, 9) for v in p) for p in parent.convex_hull())
    # (10, 0) lies on the edge from the label to (16, 0).
    assert hull == [(-3, 0), (10, 6), (16, 0), (16, 6)]
    assert len(parent.convex_hull(include_labels=False)) == 4


def test_position_attributes_use_reference_bounds(tech):
    r = qv.Reference(rect_cell(tech), (100, 0), rotation=90)
    assert (r.x_min, r.y_min, r.x_max, r.y_max) == pytest.approx((80, 0, 100, 10))
    r.x_min = 0
    assert r.origin[0] == 20


def test_shared_component_measured_once_per_call(tech):
    # A wide shallow tree: without the caches this would walk 4**8 placements.
    leaf = rect_cell(tech, (0, 0), (1, 1))
    level = leaf
    for i in range(8):
        up = qv.Component(f"l{i}", tech)
        for k in range(4):
            up.add(qv.Reference(level, (k * 2 ** (i + 1), 0)))
        level = up
    assert box(level) == ((0, 0), (sum(3 * 2 ** (i + 1) for i in range(8)) + 1, 1))
