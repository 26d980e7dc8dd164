"""Outlines of paths that fold or cross themselves, checked without the module: the ring read as
integers of the 0.001 µm grid, its simplicity and the area of the pieces' bodies it leaves out
computed by Shapely (exact on integers near the origin)."""
import math

import pytest

import quarvane as q

geometry = pytest.importorskip("shapely.geometry")
ops = pytest.importorskip("shapely.ops")

UNIT = 1000  # grid steps per µm


def _ring(polygon):
    return [(round(x * UNIT), round(y * UNIT)) for x, y in polygon.vertices.tolist()]


def _bodies(spine, w0, w1):
    # The segments' rectangles, or trapezoids where a width given as a number tapers linearly
    # over the pieces' indices.
    n = len(spine) - 1
    half = [(w0 + (w1 - w0) * k / n) / 2 * UNIT for k in range(n + 1)]
    out = []
    for k in range(n):
        (x0, y0), (x1, y1) = [(x * UNIT, y * UNIT) for x, y in spine[k:k + 2]]
        length = math.hypot(x1 - x0, y1 - y0)
        nx, ny = -(y1 - y0) / length, (x1 - x0) / length
        out.append(geometry.Polygon([(x0 + nx * half[k], y0 + ny * half[k]), (x0 - nx * half[k], y0 - ny * half[k]),
                                     (x1 - nx * half[k + 1], y1 - ny * half[k + 1]),
                                     (x1 + nx * half[k + 1], y1 + ny * half[k + 1])]))
    return out


def _uncovered(ring, parts):
    """µm² of the parts a simple ring leaves out, a grid step inside their boundary (where
    rounding to the grid may cut)."""
    inner = ops.unary_union(parts).buffer(-1, join_style=2)
    return inner.difference(geometry.Polygon(ring)).area / UNIT ** 2


def _outline(spine, w0, w1, join_limit):
    kwargs = {"join_limit": join_limit}
    if w1 != w0:
        kwargs["width"] = w1
    return q.Path(spine[0], w0).segment(spine[1:], **kwargs).to_polygon()


# Paths whose outline crossed itself although their pieces unite into a simple polygon: the
# issue's three (a taper from 4.6 to 0.6 whose second piece sticks out behind the start, an
# inner loop at a turn onto a short piece, a round-joined path crossing itself that left 0.16 µm²
# of its long piece outside), and spines of a seeded random table whose KLayout outline is
# simple, every join.
FOLDING = [
    ([(0, 0), (0.1, 0), (1, 1)], 4.6, 0.6, -1),
    ([(0, 0), (4.081, 0), (4.076, 1.363)], 3.491, 3.491, -1),
    ([(0, 0), (1.061, 0), (0.937, 0.33), (10.162, -13.844), (9.88, -13.746), (9.957, -13.824)], 3.23, 3.23, "round"),
    ([(0, 0), (2.37, 0), (3.543, 1.266), (3.579, 1.363)], 2.44, 2.44, 1),
    ([(0, 0), (0.374, 0), (0.948, -3.654)], 3.868, 3.868, 1),
    ([(0, 0), (1.758, 0), (0.725, -1.087), (3.607, -2.531), (3.792, -2.232)], 1.371, 1.371, "round"),
    ([(0, 0), (6.185, 0), (5.488, 1.895)], 4.116, 4.116, "round"),
    ([(0, 0), (0.922, 0), (2.714, 7.448), (2.596, 7.773), (5.913, 7.667)], 0.608, 0.608, "round"),
    ([(0, 0), (0.512, 0), (0.459, -0.141)], 0.449, 0.449, -1),
    ([(0, 0), (0.184, 0), (0.792, -0.731), (0.893, -0.72)], 1.986, 1.986, -1),
    ([(0, 0), (0.506, 0), (0.184, 0.817)], 0.864, 0.864, -1),
    ([(0, 0), (3.023, 0), (2.96, 0.541)], 3.859, 3.859, 0),
    ([(0, 0), (3.229, 0), (3.233, -0.354), (5.901, -0.253), (6.303, -0.644)], 2.593, 2.593, 0),
    ([(0, 0), (0.331, 0), (1.511, -1.652), (2.143, -0.984)], 2.744, 2.744, 0),
    ([(0, 0), (0.146, 0), (1.997, -1.112), (1.855, -1.418)], 0.846, 0.846, 2),
    ([(0, 0), (0.508, 0), (5.143, -8.41), (7.421, -11.572), (7.717, -11.589)], 2.404, 2.404, 2),
    ([(0, 0), (0.359, 0), (3.48, 8.897)], 3.779, 3.779, 2),
    # Tapers whose lines fold at short pieces.
    ([(0, 0), (0.147, 0), (-0.595, 0.047), (-0.742, 0.602), (-1.191, 0.258)], 0.625, 4.323, 1),
    ([(0, 0), (0.904, 0), (0.81, -0.035), (3.463, 1.035), (8.06, 2.521)], 3.882, 0.755, -1),
]


@pytest.mark.parametrize("spine, w0, w1, join_limit", FOLDING)
def test_pieces_that_unite_simply_get_a_simple_outline_covering_them(spine, w0, w1, join_limit):
    bodies = _bodies(spine, w0, w1)
    union = ops.unary_union(bodies)
    assert union.geom_type == "Polygon" and not union.interiors
    outline = _outline(spine, w0, w1, join_limit)
    ring = _ring(outline)
    assert geometry.LinearRing(ring).is_simple
    assert _uncovered(ring, bodies) < 0.001
    # Counter-clockwise, on the grid, and the polygon's own area is the ring's.
    shape = geometry.Polygon(ring)
    assert geometry.LinearRing(ring).is_ccw
    assert outline.area() == pytest.approx(shape.area / UNIT ** 2, abs=1e-9)
    # Nothing beyond the pieces and what their joins allow: a disc for round joins, a bevel cut
    # join_limit half-widths along the lines (miters of a negative limit reach as far as the turn
    # takes them).
    if join_limit != -1:
        half = max(w0, w1) / 2 * UNIT
        allowed = half if join_limit == "round" else half * (1 + 2 * join_limit)
        line = geometry.LineString([(x * UNIT, y * UNIT) for x, y in spine])
        assert max(line.distance(geometry.Point(p)) for p in ring) <= allowed + 2


def test_the_inner_loop_at_a_turn_is_gone_and_the_outline_holds_klayouts():
    # KLayout's outline of this path is the simple 7-point ring below; it cuts off the first
    # piece's corner beside the second piece (0.67 µm² of it). The module's is simple too, covers
    # both pieces and holds KLayout's within a sliver along the end cap and the miter.
    spine = [(0, 0), (4.081, 0), (4.076, 1.363)]
    ring = _ring(_outline(spine, 3.491, 3.491, -1))
    peer = [(0, -1745.5), (0, 1745.5), (2329.1, 1745.5), (2330.5, 1356.6), (5821.5, 1369.4), (5832.9, -1739.1),
            (5826.5, -1745.5)]
    ours, theirs = geometry.Polygon(ring), geometry.Polygon(peer)
    assert geometry.LinearRing(ring).is_simple and len(ring) <= 7
    assert theirs.difference(ours).area / UNIT ** 2 < 0.03
    assert _uncovered(ring, _bodies(spine, 3.491, 3.491)) < 0.001
    assert _uncovered(peer, _bodies(spine, 3.491, 3.491)) > 0.6


def test_outlines_that_were_simple_stay_as_they_were():
    # The straight path of the outline's description and a gentle turn: their rings are simple as
    # drawn, and the redrawing of crossing rings leaves them point for point.
    straight = q.Path((0, 0), 1).segment((10, 0)).to_polygon()
    assert straight.vertices.tolist() == [[0, -0.5], [10, -0.5], [10, 0.5], [0, 0.5]]
    turn = q.Path((0, 0), 1).segment([(10, 0), (10, 10)]).to_polygon()
    assert turn.vertices.tolist() == [[0, -0.5], [10.5, -0.5], [10.5, 10], [9.5, 10], [9.5, 0.5], [0, 0.5]]


def test_a_path_looping_round_a_hole_keeps_covering_all_of_itself():
    # The pieces of a square loop that overlaps its start unite into a polygon with a hole, so no
    # ring without holes can draw them: the outline stays as drawn, and still covers every piece
    # by the nonzero rule (the hole is left for a reader to see through the winding).
    spine = [(0, 0), (10, 0), (10, 10), (0, 10), (0, -2)]
    bodies = _bodies(spine, 1, 1)
    union = ops.unary_union(bodies)
    assert len(union.interiors) == 1
    ring = _ring(q.Path(spine[0], 1).segment(spine[1:]).to_polygon())
    lines = ops.unary_union(geometry.LineString(ring + ring[:1]))
    faces = [f for f in ops.polygonize(lines) if f.area > 0]

    def winding(x, y):
        w = 0
        for (ax, ay), (bx, by) in zip(ring, ring[1:] + ring[:1]):
            if ay <= y < by and (bx - ax) * (y - ay) - (by - ay) * (x - ax) > 0:
                w += 1
            elif by <= y < ay and (bx - ax) * (y - ay) - (by - ay) * (x - ax) < 0:
                w -= 1
        return w

    fill = ops.unary_union([f for f in faces if winding(*f.representative_point().coords[0]) != 0])
    assert union.buffer(-1, join_style=2).difference(fill).area / UNIT ** 2 < 0.001
