"""Flattening and clipping components in place."""
import warnings

import pytest

import quarvane as qv


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


def cell(tech, name="cell"):
    c = qv.Component(name, tech)
    c.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    return c


def centers(structures):
    return [tuple(round(v, 6) for v in s.center) for s in structures]


def test_flatten_arrays_and_nesting(tech):
    a = cell(tech, "a")
    a.add((2, 0), qv.Label("x", (1, 0)))
    b = qv.Component("b", tech)
    b.add(qv.Reference(a, rotation=90))
    c = cell(tech, "c")
    c.add(qv.Reference(b, (10, 0)))
    c.add(qv.Reference(a, (0, 50), columns=2, rows=3, spacing=(5, 10)))
    assert c.flatten() is c
    assert c.references == [] and c.dependencies() == []
    got = c.structures[(1, 0)]
    assert centers(got) == [(0.5, 0.5), (9.5, 0.5), (0.5, 50.5), (5.5, 50.5), (0.5, 60.5), (5.5, 60.5),
                            (0.5, 70.5), (5.5, 70.5)]
    assert [tuple(round(v, 6) for v in l.origin) for l in c.labels[(2, 0)]][:2] == [(10, 1), (1, 50)]
    # The placed components are untouched.
    assert len(b.references) == 1 and centers(a.structures[(1, 0)]) == [(0.5, 0.5)]


def test_set_bounds_parsing(tech):
    c = cell(tech)
    with pytest.raises(TypeError, match=r"'bounds' must be a sequence of exactly 2 points, 1 found."):
        c.set_bounds([(0, 0)])
    with pytest.raises(TypeError, match=r"'bounds' must be a sequence of exactly 2 points, 3 found."):
        c.set_bounds([(0, 0), (1, 1), (2, 2)])
    with pytest.raises(TypeError, match="'bounds' cannot be 'None'."):
        c.set_bounds(None)
    assert c.set_bounds((10 + 10j, 0j)) is c
    assert len(c.structures[(1, 0)]) == 1


def clipped(tech, *structures, bounds=((0, 0), (10, 10))):
    c = qv.Component("c", tech)
    c.add((1, 0), *structures)
    c.set_bounds(bounds)
    return c.structures.get((1, 0), [])


def test_set_bounds_structures(tech):
    (r,) = clipped(tech, qv.Rectangle((-5, 0), (5, 10)))
    assert isinstance(r, qv.Rectangle) and r.center.tolist() == pytest.approx([2.5, 5])
    assert r.size.tolist() == pytest.approx([5, 10])
    (p,) = clipped(tech, qv.Rectangle((-5, 0), (5, 10), rotation=90))
    assert isinstance(p, qv.Polygon)
    # Touching from outside: a rectangle of zero width, a polygon vanishes.
    (z,) = clipped(tech, qv.Rectangle((-5, 0), (0, 10)))
    assert z.size.tolist() == pytest.approx([0, 10])
    assert clipped(tech, qv.Polygon([(-5, 0), (0, 0), (0, 10)])) == []
    circle = qv.Circle(1, (5, 5))
    (kept,) = clipped(tech, circle)
    assert kept is circle
    pieces = clipped(tech, qv.Circle(1, (10, 5)))
    assert pieces and all(isinstance(p, qv.Polygon) for p in pieces)
    assert clipped(tech, qv.Rectangle((20, 20), (21, 21))) == []


def test_set_bounds_references_labels_ports(tech):
    a = cell(tech, "a")
    c = qv.Component("c", tech)
    c.add(qv.Reference(a, (4, 0), columns=3, spacing=(5.5, 0)))
    c.add((2, 0), qv.Label("edge", (10, 10)), qv.Label("out", (11, 0)))
    spec = qv.PortSpec("w", 2, (-1, 1))
    c.add_port(qv.Port((5, 9.5), 0, spec), "sticks_out")
    c.add_port(qv.Port((5, 5), 0, spec), "inside")
    c.set_bounds(((0, 0), (10, 10)))
    assert len(c.references) == 1 and c.references[0].origin.tolist() == pytest.approx([4, 0])
    assert c.references[0].columns == 1
    assert centers(c.structures[(1, 0)]) == [(9.75, 0.5)]
    assert [l.text for l in c.labels[(2, 0)]] == ["edge"]
    assert list(c.ports) == ["inside"]
    assert centers(a.structures[(1, 0)]) == [(0.5, 0.5)]


def test_flatten_drops_virtual_connections(tech):
    a = cell(tech, "a")
    a.add_port(qv.Port((0, 0.5), 0, qv.PortSpec("w", 0.5, (-1, 1))), "in")
    c = qv.Component("c", tech)
    r1 = c.add_reference(a)
    r2 = c.add_reference(a)
    c.add_virtual_connection(r1, "in", r2, "in")
    assert len(c.virtual_connections) == 1
    c.flatten()
    assert c.virtual_connections == [] and len(c.structures[(1, 0)]) == 2
