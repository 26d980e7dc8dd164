import json
import subprocess
import sys

import pytest

import quarvane as q

simvra = pytest.importorskip("simvra")
if not getattr(simvra, "__file__", "").endswith("_standins/simvra/__init__.py"):
    pytest.skip("the real solver package is installed", allow_module_level=True)


@pytest.fixture
def medium():
    return simvra.Medium(permittivity=4.0)


def square(x0, y0, size):
    return [(x0, y0), (x0 + size, y0), (x0 + size, y0 + size), (x0, y0 + size)]


def test_rectangles_become_boxes_until_the_dilations_differ(medium):
    e = q.Extruded(medium, q.Rectangle(center=(1, 2), size=(2, 4)), (0, 1), dilations=(0.5, 0.5))
    s = e.to_simvra()
    assert isinstance(s, simvra.Structure) and s.medium is medium
    assert s.geometry == simvra.Box(center=(1.0, 2.0, 0.5), size=(300000 * 1e-5, 500000 * 1e-5, 1.0))
    along_x = q.Extruded(medium, q.Rectangle(center=(1, 2), size=(2, 4)), (0, 1), axis="x").to_simvra().geometry
    assert along_x.center == (0.5, 1.0, 2.0) and along_x.size == (1.0, 2.0, 4.0)
    rotated = q.Extruded(medium, q.Rectangle(center=(1, 2), size=(2, 4), rotation=30), (0, 1)).to_simvra().geometry
    assert isinstance(rotated, simvra.Transformed) and rotated.translation == (1.0, 2.0, 0.5)
    sloped = q.Extruded(medium, q.Rectangle(center=(1, 2), size=(2, 4)), (0, 1), dilations=(0.5, 0)).to_simvra()
    assert isinstance(sloped.geometry, simvra.ComplexPolySlabBase)
    assert sloped.geometry.slab_bounds == (0.0, 1.0) and sloped.geometry.sidewall_angle > 0


def test_circles_become_cylinders(medium):
    ring = q.Extruded(medium, q.Circle(2, inner_radius=1), (0, 1)).to_simvra().geometry
    assert ring.operation == "difference"
    assert ring.geometry_a.radius == 2.0 and ring.geometry_b.radius == 1.0
    # Inner radius minus the upper dilation not positive: the outer cylinder alone.
    full = q.Extruded(medium, q.Circle(2, inner_radius=1), (0, 1), dilations=(1, 1)).to_simvra().geometry
    assert isinstance(full, simvra.Cylinder) and full.radius == 300000 * 1e-5
    ellipse = q.Extruded(medium, q.Circle((2, 1)), (0, 1)).to_simvra().geometry
    assert isinstance(ellipse, simvra.Transformed) and ellipse.scale == (1.0, 0.5, 1.0)
    sloped_ellipse = q.Extruded(medium, q.Circle((2, 1)), (0, 1), dilations=(0.1, 0)).to_simvra().geometry
    assert isinstance(sloped_ellipse, simvra.ComplexPolySlabBase)


# The module takes the solver's classes when it is imported, so the recording class is put in
# place in a fresh interpreter first.
KEYWORD_ORDER = """
import importlib.util, json, os, sys
package = importlib.util.find_spec("quarvane").submodule_search_locations[0]
sys.path.append(os.path.join(package, "_standins"))
import simvra
order = []
class Recording(simvra.ClipOperation):
    def __init__(self, **kwargs):
        order.append(list(kwargs))
        super().__init__(**kwargs)
simvra.ClipOperation = Recording
import quarvane as q
medium = simvra.Medium(permittivity=4.0)
square = lambda x, y, n: [(x, y), (x + n, y), (x + n, y + n), (x, y + n)]
cases = [
    q.Extruded(medium, q.Circle(2, inner_radius=1), (0, 1)),
    q.Extruded(medium, q.Circle(2, inner_radius=1, rotation=30), (0, 1)),
    q.Extruded(medium, q.Polygon(square(0, 0, 10), [square(1, 1, 1)]), (0, 1)),
    q.Extruded(medium, q.Rectangle((0, 0), (2, 2)), (0, 1)) - q.Extruded(medium, q.Rectangle((1, 1), (3, 3)), (0, 1)),
]
for solid in cases:
    order.clear()
    solid.to_simvra()
    print(json.dumps(order))
"""


def test_clip_keywords_reach_the_solver_in_order():
    out = subprocess.run([sys.executable, "-c", KEYWORD_ORDER], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    ring, rotated_ring, holed, difference = [json.loads(line) for line in out.stdout.splitlines()]
    assert ring == rotated_ring == [["geometry_a", "geometry_b", "operation"]]
    assert holed == difference == [["operation", "geometry_a", "geometry_b"]]


@pytest.mark.parametrize("holes, kind", [(0, "slab"), (1, "one"), (2, "group")])
def test_polygon_holes(medium, holes, kind):
    face = q.Polygon(square(0, 0, 10), [square(1 + 3 * i, 1, 1) for i in range(holes)])
    g = q.Extruded(medium, face, (0, 1), dilations=(0, 0.1)).to_simvra().geometry
    if kind == "slab":
        assert isinstance(g, simvra.ComplexPolySlabBase) and g.dilation == pytest.approx(0.1)
    elif kind == "one":
        assert g.operation == "difference" and g.geometry_b.dilation == pytest.approx(-0.1)
    else:
        assert isinstance(g.geometry_b, simvra.GeometryGroup) and len(g.geometry_b.geometries) == 2


def test_constructive_solids(medium):
    a = q.Extruded(medium, q.Rectangle((0, 0), (1, 1)), (0, 1))
    touching = q.Extruded(medium, q.Rectangle((1, 0), (2, 1)), (0, 1))
    apart = q.Extruded(medium, q.Rectangle((5, 0), (6, 1)), (0, 1))
    assert (a * touching).to_simvra().geometry.operation == "intersection"
    with pytest.raises(RuntimeError, match="Empty ConstructiveSolid cannot be converted to a Simvra geometry."):
        (a * apart).to_simvra()
    union = (a + apart).to_simvra().geometry
    assert isinstance(union, simvra.GeometryGroup) and len(union.geometries) == 2
    assert q.ConstructiveSolid([], a, "^").to_simvra().geometry == a.to_simvra().geometry


def test_polyhedra_become_triangle_meshes(medium):
    p = q.Polyhedron(medium, [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
                     [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)])
    g = p.to_simvra().geometry
    assert isinstance(g, simvra.TriangleMesh) and g.triangles.shape == (4, 3, 3)
    assert g.triangles[0].tolist() == [[0, 0, 0], [0, 1, 0], [1, 0, 0]]


def test_stand_in_checks_keywords():
    with pytest.raises(TypeError):
        simvra.Cylinder(radius=1.0, length=1.0, centre=(0, 0, 0))
    with pytest.raises(ValueError):
        simvra.Cylinder(radius=-1.0, length=1.0)
    with pytest.raises(ValueError):
        simvra.ClipOperation(operation="minus", geometry_a=simvra.Box(size=(1, 1, 1)),
                             geometry_b=simvra.Box(size=(1, 1, 1)))
    with pytest.raises(TypeError):
        simvra.GeometryGroup()


def mesh_volume(triangles):
    # Divergence theorem: positive for a closed mesh with outward normals.
    import numpy

    t = numpy.asarray(triangles, dtype=float)
    return numpy.einsum("ij,ij->i", t[:, 0], numpy.cross(t[:, 1], t[:, 2])).sum() / 6


def many_holes(count):
    holes = [square(1 + 3 * (i % 10), 1 + 3 * (i // 10), 1) for i in range(count)]
    return q.Polygon([(0, 0), (31, 0), (31, 40), (0, 40)], holes)


@pytest.mark.parametrize("axis, extent", [
    ("z", [(0, 31), (0, 40), (0, 1)]),
    ("x", [(0, 1), (0, 31), (0, 40)]),
    ("y", [(0, 40), (0, 1), (0, 31)]),  # a y extrusion's face runs along (z, x)
])
def test_faces_with_a_hundred_holes_become_meshes(medium, axis, extent):
    g = q.Extruded(medium, many_holes(100), (0, 1), axis=axis).to_simvra().geometry
    assert isinstance(g, simvra.TriangleMesh)
    corners = g.triangles.reshape(-1, 3)
    assert corners.min(axis=0).tolist() == pytest.approx([lo for lo, _ in extent])
    assert corners.max(axis=0).tolist() == pytest.approx([hi for _, hi in extent])
    assert mesh_volume(g.triangles) == pytest.approx(31 * 40 - 100)
    grown = q.Extruded(medium, many_holes(100), (0, 1), dilations=(0, 0.1), axis=axis).to_simvra().geometry
    assert mesh_volume(g.triangles) < mesh_volume(grown.triangles) < mesh_volume(g.triangles) * 1.1
    # One hole fewer keeps the clipped slabs.
    assert q.Extruded(medium, many_holes(99), (0, 1), axis=axis).to_simvra().geometry.operation == "difference"


def test_flat_face_with_many_holes_adds_no_mesh(medium):
    g = q.Extruded(medium, many_holes(100), (1, 1)).to_simvra().geometry
    assert g == simvra.GeometryGroup(geometries=[])


def test_failed_slabs_fall_back_to_meshes(medium, monkeypatch):
    def refuse(value):
        raise ValueError("refused")

    monkeypatch.setitem(simvra.ComplexPolySlabBase._keywords, "vertices", refuse)
    face = q.Polygon([(0, 0), (2, 0), (2, 1), (0, 1)])
    g = q.Extruded(medium, face, (0, 1), dilations=(0, 0.1)).to_simvra().geometry
    assert isinstance(g, simvra.TriangleMesh) and mesh_volume(g.triangles) > 2
    # Nothing left to mesh at the lower limit: the conversion fails.
    with pytest.raises(RuntimeError, match="^Error converting extruded structure to Simvra geometry. You may try "
                                           "changing the default tolerance.$"):
        q.Extruded(medium, face, (0, 1), dilations=(-0.6, 0)).to_simvra()
