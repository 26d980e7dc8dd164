import math

import numpy
import pytest

import quarvane as q

simvra = pytest.importorskip("simvra")


@pytest.fixture
def medium():
    return simvra.Medium(permittivity=4.0)


def volume(p):
    v, t = p.vertices, p.triangles.astype(numpy.int64)
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    return numpy.einsum("ij,ij->i", a, numpy.cross(b, c)).sum() / 6


def closed(p):
    return q.Polyhedron(None, p.vertices, p.triangles) is not None  # the constructor runs the mesh check


def test_vertical_profile_merges_outlines(medium):
    spec = q.ExtrusionSpec(q.MaskSpec(), medium, (0, 0.25), 0)
    (e,) = spec.extrude(q.Rectangle((0, 0), (1, 1)), q.Rectangle((0.5, 0), (2, 1)))
    assert isinstance(e, q.Extruded) and e.limits.tolist() == [0, 0.25] and e.dilations.tolist() == [0, 0]
    assert e.face.area() == pytest.approx(2.0)
    # Offsets at the two limits differ by less than the grid: still vertical.
    (small,) = q.ExtrusionSpec(q.MaskSpec(), medium, (0, 0.22), 0.1, "top").extrude(q.Rectangle((0, 0), (1, 1)))
    assert isinstance(small, q.Extruded)


# A positive angle grows the outline below the reference and shrinks it above.
@pytest.mark.parametrize("reference, angle, wider", [("top", 8, "bottom"), ("middle", 8, "bottom"), ("bottom", -8, "top")])
def test_leaning_walls(medium, reference, angle, wider):
    spec = q.ExtrusionSpec(q.MaskSpec(), medium, (0, 0.25), angle, reference)
    (p,) = spec.extrude(q.Rectangle((0, 0), (1, 1)))
    assert isinstance(p, q.Polyhedron) and closed(p)
    v = p.vertices
    bottom, top = v[v[:, 2] == 0], v[v[:, 2] == 0.25]
    grow = 0.25 * math.tan(math.radians(abs(angle)))
    width_bottom = bottom[:, 0].max() - bottom[:, 0].min()
    width_top = top[:, 0].max() - top[:, 0].min()
    sign = 1 if wider == "bottom" else -1
    assert width_bottom - width_top == pytest.approx(sign * 2 * grow, abs=0.003)
    assert volume(p) > 0  # outward normals


def test_holes_and_curves_make_closed_meshes(medium):
    spec = q.ExtrusionSpec(q.MaskSpec(), medium, (0, 2), 20, "middle")
    ring = q.Polygon([(0, 0), (4, 0), (4, 4), (0, 4)], holes=[[(1, 1), (1, 3), (3, 3), (3, 1)]])
    for shape in (ring, q.Circle(1), q.Circle(2, inner_radius=1)):
        solids = spec.extrude(shape)
        assert solids and all(isinstance(s, q.Polyhedron) and closed(s) and volume(s) > 0 for s in solids)


def test_nesting_change_splits_the_solid(medium):
    # Two squares joined by a thin bridge that vanishes as the walls lean in.
    shape = q.Polygon([(0, 0), (1, 0), (1, 0.45), (1.5, 0.45), (1.5, 0), (2.5, 0), (2.5, 1), (1.5, 1),
                       (1.5, 0.55), (1, 0.55), (1, 1), (0, 1)])
    spec = q.ExtrusionSpec(q.MaskSpec(), medium, (0, 1), 10, "bottom")
    solids = spec.extrude(shape, extrusion_tolerance=0.01)
    assert len(solids) >= 3
    tops = [s for s in solids if isinstance(s, q.Polyhedron) and s.vertices[:, 2].max() == 1]
    assert len(tops) == 2


def test_arguments(medium):
    spec = q.ExtrusionSpec(q.MaskSpec(), medium, (0, 1), 0)
    assert spec.extrude() == []
    with pytest.raises(TypeError, match="'extrude\\(\\)' expects only"):
        spec.extrude(q.Rectangle((0, 0), (1, 1)), classification="optical", tolerance=1)
    with pytest.raises(TypeError, match="Argument 0 is not a planar structure."):
        spec.extrude([q.Rectangle((0, 0), (1, 1))])
    assert len(spec.extrude(iter([q.Rectangle((0, 0), (1, 1)), q.Rectangle((3, 0), (4, 1))]))) == 2
    with pytest.raises(TypeError, match="Object is not a planar structure."):
        spec.extrude(iter([1]))
    with pytest.raises(TypeError, match="must be a string"):
        spec.extrude(classification=1)
    with pytest.raises(ValueError, match="must be one of 'electrical' or 'optical'."):
        spec.extrude(classification="radio")
    electrical_only = q.ExtrusionSpec(q.MaskSpec(), {"electrical": medium}, (0, 1), 0)
    assert electrical_only.extrude(q.Rectangle((0, 0), (1, 1))) == []
    assert len(electrical_only.extrude(q.Rectangle((0, 0), (1, 1)), classification="electrical")) == 1
