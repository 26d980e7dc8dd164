"""Rings whose edges lie exactly on each other along a stretch (slits, spikes, folds, rings
touching themselves, holes on their outline) mesh in the viewer, and the mesh covers exactly
what the ring fills under the even-odd rule: no more, no less, nothing outside."""
import warnings

import numpy as np
import pytest

import quarvane as q

shapely = pytest.importorskip("shapely.geometry")
from shapely.ops import polygonize, unary_union  # noqa: E402

Scene = q.extension._ViewportScene

# The outline of a tight Manhattan spiral (width 4.312, miter joins) as the path outliner drew it
# before it moved a fold point off the line: between right angles the opposite ways, both sides
# fold along the short piece's centre line, x = -18.19, from y = -1.348 up and from y = 0 down.
SPIRAL = [(-10.0, 2.156), (-18.19, 2.156), (-20.346, 0.0), (-20.346, -1.348), (-18.19, -1.348), (-18.19, 0.808),
          (-21.383, 0.808), (-22.908, 0.177), (-24.323, -1.238), (-24.954, -2.763), (-24.954, -4.186),
          (-22.798, -6.342), (-18.883, -6.342), (-17.358, -5.711), (-11.358, 0.289), (-14.408, 3.339),
          (-19.777, -2.03), (-22.798, -2.03), (-22.798, -4.186), (-20.642, -4.186), (-20.642, -3.657),
          (-20.489, -3.504), (-18.19, -3.504), (-16.034, -1.348), (-16.034, 0.0), (-18.19, 0.0), (-18.19, -2.156),
          (-10.0, -2.156)]

RINGS = {
    # A cut of no width from the top edge into a square.
    "slit": [(0, 0), (10, 0), (10, 10), (5, 10), (5, 4), (5, 10), (0, 10)],
    # A line of no width sticking out of the right edge.
    "spike": [(0, 0), (10, 0), (10, 5), (15, 5), (10, 5), (10, 10), (0, 10)],
    # Two triangles meeting at one vertex.
    "figure_eight": [(0, 0), (5, 5), (10, 0), (10, 10), (5, 5), (0, 10)],
    # Two squares joined along an edge stretch by a bridge of no width there and back.
    "bridge": [(0, 0), (4, 0), (4, 2), (6, 2), (6, 0), (10, 0), (10, 4), (6, 4), (6, 2), (4, 2), (4, 4), (0, 4)],
    # A hole reached through a slit from the outline.
    "keyhole": [(0, 0), (10, 0), (10, 10), (0, 10), (0, 5), (3, 5), (3, 7), (6, 7), (6, 3), (3, 3), (3, 5), (0, 5)],
    # A hole lying on the outline: the ring runs up the right side, round the notch and back
    # down along that side, then up over it again.
    "notch_on_outline": [(0, 0), (6, 0), (6, 6), (4, 6), (4, 10), (6, 10), (6, 6), (6, 12), (0, 12)],
    # The notch wound the other way round: inside the outline twice, so a hole under even-odd.
    "notch_wound_twice": [(0, 0), (6, 0), (6, 10), (4, 10), (4, 6), (6, 6), (6, 12), (0, 12)],
    # The outline runs along the bottom, back past where it came from and forward again.
    "back_tracking": [(0, 0), (10, 0), (12, 0), (8, 0), (10, 0), (10, 10), (0, 10)],
    # Repeated points.
    "repeated_points": [(0, 0), (10, 0), (10, 0), (10, 10), (0, 10), (0, 10), (0, 0)],
    # Two holes on the outline overlapping each other: where both lie the ring fills again.
    "crossing_folds": [(0, 0), (9, 0), (9, 8), (5, 8), (5, 4), (4, 4), (4, 8), (5, 8), (5, 5), (0, 5), (0, 8),
                       (5, 8), (0, 8)],
    "spiral_folds": SPIRAL,
}


def even_odd_region(ring):
    """What the ring fills under the even-odd rule, from its arrangement of lines."""
    faces = polygonize(unary_union(shapely.LineString(ring + ring[:1])))
    inside = []
    for face in faces:
        x, y = face.representative_point().coords[0]
        crossings = 0
        for k in range(len(ring)):
            (ax, ay), (bx, by) = ring[k], ring[(k + 1) % len(ring)]
            if (ay <= y < by or by <= y < ay) and ax + (y - ay) * (bx - ax) / (by - ay) > x:
                crossings += 1
        if crossings % 2:
            inside.append(face)
    return unary_union(inside)


def shoelace(ring):
    return abs(sum(ring[k - 1][0] * ring[k][1] - ring[k][0] * ring[k - 1][1] for k in range(len(ring)))) / 2


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Setting default technology")
        yield


def opened_mesh(tmp_path, ring):
    top = q.Component("TOP")
    top.add((1, 0), q.Polygon(ring))
    name = str(tmp_path / "ring.gds")
    q.write_layout(name, top)
    geometry = Scene.open(name, cache_dir="").geometry()
    (record,) = geometry["records"]
    first, count = record["triangle_range"]
    vertices = geometry["mesh_vertices"]
    return [vertices[list(t)] for t in geometry["triangles"][first:first + count]]


@pytest.mark.parametrize("name", sorted(RINGS))
def test_degenerate_rings_mesh_exactly_their_region(tmp_path, name):
    ring = [(float(x), float(y)) for x, y in RINGS[name]]
    region = even_odd_region(ring)
    triangles = opened_mesh(tmp_path, ring)
    assert triangles, name
    areas = [0.5 * abs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])) for a, b, c in triangles]
    covered = unary_union([shapely.Polygon(t) for t, area in zip(triangles, areas) if area > 0])
    tolerance = 1e-6 * region.length
    # No triangle overlaps another (their areas add up to what they cover), and what they cover
    # is the region.
    assert sum(areas) == pytest.approx(region.area, abs=tolerance), name
    assert covered.area == pytest.approx(region.area, abs=tolerance), name
    assert covered.symmetric_difference(region).area < tolerance, name


@pytest.mark.parametrize("name", ["slit", "spike", "bridge", "keyhole", "notch_on_outline", "back_tracking"])
def test_rings_without_overlaps_of_area_fill_their_shoelace_area(tmp_path, name):
    # Where no part of the ring winds twice, the even-odd region is the shoelace area.
    ring = [(float(x), float(y)) for x, y in RINGS[name]]
    triangles = opened_mesh(tmp_path, ring)
    total = sum(0.5 * abs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])) for a, b, c in triangles)
    assert total == pytest.approx(shoelace(ring), abs=1e-9), name


def test_folded_spiral_file_opens_in_the_viewer(tmp_path):
    # The path spiral's outline as a layout file: the viewer used to refuse the whole file.
    top = q.Component("TOP")
    top.add((1, 0), q.Polygon(SPIRAL))
    top.add((1, 0), q.Rectangle((0, 0), (5, 5)))
    name = str(tmp_path / "spiral.gds")
    q.write_layout(name, top)
    scene = Scene.open(name, cache_dir="")
    assert [c["name"] for c in scene.cells()] == ["TOP"]
    assert len(scene.geometry()["records"]) == 2
