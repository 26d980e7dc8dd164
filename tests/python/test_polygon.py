import math
import warnings

import numpy as np
import pytest

import quarvane as q

CREATED_INVALID = (
    "Created polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all "
    "holes are inside the exterior boundary."
)
INVALID = (
    "Polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all holes are "
    "inside the exterior boundary."
)
SQUARE = [(0, 0), (10, 0), (10, 10), (0, 10)]
HOLE = [(2, 2), (4, 2), (4, 4), (2, 4)]


def vertex_set(points):
    return sorted(tuple(round(v, 9) for v in p) for p in np.asarray(points).tolist())


def test_vertices_and_holes():
    p = q.Polygon(SQUARE, [HOLE])
    assert p.vertices.shape == (4, 2) and p.vertices.dtype == np.float64
    assert vertex_set(p.vertices) == vertex_set(SQUARE)
    assert isinstance(p.holes, tuple) and len(p.holes) == 1
    assert vertex_set(p.holes[0]) == vertex_set(HOLE)
    assert p.area() == pytest.approx(96.0)
    assert q.Polygon(SQUARE).holes == ()


@pytest.mark.parametrize(
    "vertices, count",
    [
        ([(0, 0), (1, 0), (1, 1), (1, 1)], 3),  # repeated point removed
        ([(0, 0), (1, 0), (1, 1), (0, 0)], 3),  # closing point removed
        ([0j, 1 + 0j, 1 + 1j], 3),
        (np.array([[0, 0], [1, 0], [1, 1]]), 3),
        ([(0, 0), (1.0004, 0), (1, 1)], 3),
    ],
)
def test_constructor_normalises(vertices, count):
    p = q.Polygon(vertices)
    assert p.vertices.shape == (count, 2)


def test_vertices_are_snapped_to_the_grid():
    p = q.Polygon([(0, 0), (1.0004, 0), (1, 1)])
    assert 1.0004 not in p.vertices.ravel()
    assert p.x_max == 1.0


@pytest.mark.parametrize(
    "vertices, holes",
    [
        ([(0, 0), (1, 0)], None),
        ([(0, 0), (1, 0), (2, 0)], None),
        ([], None),
        (SQUARE, [[(4, -1), (6, -1), (6, 11), (4, 11)]]),  # hole reaching out cuts it apart
        (SQUARE, [[(1, 1), (2, 1)]]),  # degenerate hole
        (SQUARE, [[(-1, -1), (11, -1), (11, 11), (-1, 11)]]),  # hole covers everything
    ],
)
def test_invalid_polygons(vertices, holes):
    with pytest.raises(RuntimeError) as info:
        q.Polygon(vertices, holes)
    assert str(info.value) == CREATED_INVALID


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None,), TypeError, "'vertices' cannot be 'None'."),
        (([(0, 0), 1, (1, 1)],), RuntimeError, "Error parsing item 'vertices[1]'."),
        ((SQUARE, 3), TypeError, "'holes' must be a sequence type object."),
        ((SQUARE, [HOLE, [(1, 1), (2,)]]), RuntimeError, "Error parsing item 'holes[1]'."),
        ((SQUARE, [[(1, math.nan), (2, 1), (2, 2)]]), ValueError,
         "'holes' must be a finite length within the database range."),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error) as info:
        q.Polygon(*args)
    assert str(info.value) == message


def test_holes_are_merged_and_cut_by_the_outline():
    # Overlapping holes merge; a hole reaching over the boundary cuts it; a hole lying wholly
    # outside leaves the outline as it is.
    p = q.Polygon(SQUARE, [HOLE, [(3, 3), (5, 3), (5, 5), (3, 5)]])
    assert len(p.holes) == 1 and p.area() == pytest.approx(100 - 7)
    p = q.Polygon(SQUARE, [[(-1, -1), (2, -1), (2, 2), (-1, 2)]])
    assert p.holes == () and p.area() == pytest.approx(96.0) and p.vertices.shape == (6, 2)
    p = q.Polygon(SQUARE, [[(20, 20), (22, 20), (22, 22)]])
    assert p.holes == () and p.area() == pytest.approx(100.0)


def test_ring_setters():
    p = q.Polygon(SQUARE)
    p.holes = [HOLE]
    assert len(p.holes) == 1 and p.area() == pytest.approx(96.0)
    p.vertices = [(0, 0), (20, 0), (20, 20), (0, 20)]
    assert p.area() == pytest.approx(396.0)
    p.holes = None
    assert p.holes == () and p.area() == pytest.approx(400.0)


def test_ring_setter_conversion_error_keeps_the_polygon():
    p = q.Polygon(SQUARE, [HOLE])
    before = (p.vertices.copy(), p.holes[0].copy())
    for attribute, value, error in [
        ("vertices", None, TypeError),
        ("vertices", [(0, 0), "a"], RuntimeError),
        ("vertices", [(0, 0), (math.inf, 0), (1, 1)], ValueError),
        ("holes", 5, TypeError),
        ("holes", [[(1, 1), (2, 1), (math.nan, 2)]], ValueError),
    ]:
        with pytest.raises(error):
            setattr(p, attribute, value)
        assert np.array_equal(p.vertices, before[0]) and np.array_equal(p.holes[0], before[1])


def test_ring_setter_validation_error():
    p = q.Polygon(SQUARE)
    with pytest.raises(RuntimeError) as info:
        p.holes = [[(4, -1), (6, -1), (6, 11), (4, 11)]]
    assert str(info.value) == INVALID
    with pytest.raises(RuntimeError) as info:
        p.vertices = [(0, 0), (1, 0)]
    assert str(info.value) == INVALID


def test_bound_setters_snap():
    p = q.Polygon([(0, 0), (1, 0), (1, 1)])
    p.x_min = 0.00042  # translation of 42 database units, then snapping to the grid
    assert p.x_min == 0.0
    p.y_max = 5
    assert (p.y_min, p.y_max) == (4.0, 5.0)
    p.x_max = -1
    assert (p.x_min, p.x_max) == (-2.0, -1.0)


def test_mid_attributes():
    p = q.Polygon([(0, 0), (3, 0), (3, 1)])
    assert p.x_mid == 1.5 and p.y_mid == 0.5
    p.x_mid = 0
    assert p.x_mid == 0.0 and (p.x_min, p.x_max) == (-1.5, 1.5)
    p.y_mid = 10
    assert p.y_mid == 10.0


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("x_min", "a", "'x_min' must be a number."),
        ("y_min", None, "'y_min' must be a number."),
        ("x_mid", [0], "'x_mid' must be a number."),
        ("y_mid", "0", "'y_mid' must be a number."),
    ],
)
def test_number_setter_errors(attribute, value, message):
    p = q.Polygon([(0, 0), (3, 0), (3, 1)])
    with pytest.raises(TypeError) as info:
        setattr(p, attribute, value)
    assert str(info.value) == message
    assert (p.x_min, p.y_min) == (0.0, 0.0)


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (q.Polygon(SQUARE), q.Polygon(SQUARE), True),
        (q.Polygon(SQUARE), q.Polygon(SQUARE[1:] + SQUARE[:1]), False),  # other starting vertex
        (q.Polygon(SQUARE, [HOLE]), q.Polygon(SQUARE, [HOLE]), True),
        (q.Polygon(SQUARE, [HOLE]), q.Polygon(SQUARE), False),
        (q.Polygon(SQUARE), q.Polygon([(0, 0), (10, 0), (10, 10.001), (0, 10)]), False),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal and (a != b) is not equal


def test_polygon_and_rectangle_are_never_equal():
    assert q.Polygon(SQUARE) != q.Rectangle((0, 0), (10, 10))


def test_remove_collinear():
    p = q.Polygon([(0, 0), (1, 0), (2, 0), (2, 2), (1, 2), (0, 2)])
    assert p.remove_collinear() is p
    assert p.vertices.shape == (4, 2)
    assert p.area() == pytest.approx(4.0)


def test_fillet_rounds_corners():
    p = q.Polygon([(0, 0), (10, 0), (10, 10), (0, 10)])
    assert p.fillet(1) is p
    assert p.vertices.shape[0] > 4
    assert p.area() == pytest.approx(100 - (4 - math.pi), rel=1e-3)
    assert (p.x_min, p.x_max) == (0.0, 10.0)


def test_fillet_errors():
    p = q.Polygon(SQUARE)
    with pytest.raises(ValueError, match="'radius' must be a finite length"):
        p.fillet(math.nan)
    with pytest.raises(TypeError):
        p.fillet("a")
    assert p.vertices.shape == (4, 2)


def test_fillet_with_holes_keeps_them():
    p = q.Polygon(SQUARE, [HOLE])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p.fillet(0.5)
    assert len(p.holes) == 1 and p.holes[0].shape[0] > 4
    # The outline loses what the hole gives back: (4 - pi) r^2 each.
    corners = (4 - math.pi) * 0.25
    assert p.area() == pytest.approx((100 - corners) - (4 - corners), rel=1e-4)
    assert p.perimeter() == pytest.approx(40 - 8 * 0.5 + math.pi + 8 - 8 * 0.5 + math.pi, rel=1e-3)


def test_large_array_round_trip():
    angles = np.linspace(0, 2 * np.pi, 10000, endpoint=False)
    points = np.column_stack((np.cos(angles), np.sin(angles))) * 100
    p = q.Polygon(points)
    assert p.vertices.shape[0] == 10000
    assert np.abs(p.vertices - points).max() <= 0.0005 + 0.000005 + 1e-12  # database rounding, then the grid


def test_uninitialised_polygon():
    p = q.Polygon.__new__(q.Polygon)
    with pytest.raises(RuntimeError, match="Unrecognized structure type."):
        p.area()
    for action in (lambda: p.vertices, lambda: p.holes, lambda: p.fillet(1), lambda: p.remove_collinear()):
        with pytest.raises(RuntimeError):
            action()
    with pytest.raises(RuntimeError):
        p.vertices = SQUARE


# The array path of construction gives what the item protocol gives, results and errors alike.


def _rings():
    rng = np.random.default_rng(17)
    angles = np.sort(rng.uniform(0, 2 * np.pi, 50))
    yield "random star", np.column_stack((np.cos(angles), np.sin(angles))) * rng.uniform(1, 9, (50, 1))
    yield "self-intersecting", np.array([(0, 0), (10, 10), (10, 0), (0, 10), (-3, 4)], dtype=float)
    yield "collinear and repeated", np.array([(0, 0), (5, 0), (5, 0), (10, 0), (10.0004, 10), (0, 10), (0, 0)])
    yield "halves of the grid", np.array([(0.0005, -0.0005), (1.0015, -0.0015), (1.0005, 2.0005), (-0.0015, 1)])
    yield "extreme", np.array([(-4e13, -4e13), (4e13, -4e13), (4e13, 4e13), (-4e13, 4e13)])
    yield "integers", np.array([(0, 0), (3, 0), (3, 3), (0, 3)], dtype=np.int64)
    yield "float32", np.array([(0.1, 0.2), (3.3, 0.1), (1.7, 2.9)], dtype=np.float32)
    yield "strided", np.array([(0, 0, 9), (4, 0, 9), (4, 4, 9), (0, 4, 9)], dtype=float)[:, :2]
    yield "reversed", np.array([(0, 0), (0, 10), (10, 10), (10, 0)], dtype=float)


def _outcome(build):
    try:
        polygon = build()
    except Exception as error:  # the kind and text of the error are compared
        return type(error), str(error)
    return polygon.vertices.tolist(), [h.tolist() for h in polygon.holes], polygon.area(), [b.tolist() for b in polygon.bounds()]


@pytest.mark.parametrize("grid", [0.001, 0.005, 0.00005, 0.0007])
@pytest.mark.parametrize("label, points", list(_rings()), ids=[label for label, _ in _rings()])
def test_polygon_from_array_equals_item_protocol(restore_config, label, points, grid):
    restore_config.grid = grid
    listed = [tuple(float(v) for v in p) for p in points]
    assert _outcome(lambda: q.Polygon(points)) == _outcome(lambda: q.Polygon(listed))
    hole = [(0.2, 0.2), (0.4, 0.2), (0.3, 0.4)]
    assert _outcome(lambda: q.Polygon(points, [np.array(hole)])) == _outcome(lambda: q.Polygon(listed, [hole]))


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 1e300, 5e13])
def test_polygon_from_array_refuses_like_item_protocol(bad):
    points = np.array([(0, 0), (1, 0), (1, 1), (bad, 1)], dtype=float)
    listed = [tuple(p) for p in points.tolist()]
    with pytest.raises(ValueError) as from_array:
        q.Polygon(points)
    with pytest.raises(ValueError) as from_list:
        q.Polygon(listed)
    assert str(from_array.value) == str(from_list.value)




# Plain lists and tuples of floats and ints are read in place; every other sequence takes the item
# protocol. Both roads must give the same polygons and the same errors.


class _Items:
    """A sequence that is neither a list nor a tuple, so it is read item by item."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


def _item_protocol(points):
    return _Items(_Items(p) if isinstance(p, (tuple, list)) else p for p in points)


_POINT_LISTS = [
    ("floats", [(0.0, 0.0), (3.5, 0.0), (3.5, 2.25), (0.0, 2.25)]),
    ("ints and lists", [[0, 0], (3, 0), [3, 4]]),
    ("halves of the grid", [(0.0005, -0.0005), (1.0015, -0.0015), (1.0005, 2.0005), (-0.0015, 1)]),
    ("repeated points", [(0, 0), (5, 0), (5, 0), (10, 0), (10, 10), (0, 10), (0, 0)]),
    ("numpy scalars and bools", [(np.float64(0.5), 0), (True, np.float32(3)), (4, 4)]),
    ("int beyond a double", [(0, 0), (10**400, 0), (3, 4)]),
    ("out of range, then malformed", [(1e300, 0), "ab", (3, 4)]),
    ("out of range", [(0, 0), (1e300, 0), (3, 4)]),
    ("not a number", [(0, 0), (float("nan"), 0), (3, 4)]),
    ("three coordinates", [(0, 0), (1, 2, 3), (3, 4)]),
    ("one coordinate", [(0, 0), (1,), (3, 4)]),
    ("None", [(0, 0), None, (3, 4)]),
    ("too few", [(0, 0), (1, 1)]),
]


@pytest.mark.parametrize("label, points", _POINT_LISTS, ids=[label for label, _ in _POINT_LISTS])
def test_plain_point_lists_read_as_the_item_protocol(label, points):
    expected = _outcome(lambda: q.Polygon(_item_protocol(points)))
    assert _outcome(lambda: q.Polygon(points)) == expected
    assert _outcome(lambda: q.Polygon(tuple(points))) == expected
    assert _outcome(lambda: q.Polygon(vertices=points)) == expected
    assert _outcome(lambda: q.Polygon(SQUARE, [points])) == _outcome(lambda: q.Polygon(SQUARE, [_item_protocol(points)]))


@pytest.mark.parametrize(
    "translation",
    [(1, 2), [0.25, -0.5], (np.float64(0.5), True), (10**400, 0), (float("inf"), 0), (1, 2, 3), (1,), "ab", None],
)
def test_translation_forms_read_as_the_item_protocol(translation):
    def outcome(call):
        p = q.Polygon(SQUARE)
        try:
            call(p)
        except Exception as error:  # the kind and text of the error are compared
            return type(error), str(error)
        return p.vertices.tolist(), p.area(), [b.tolist() for b in p.bounds()]

    slow = translation if not isinstance(translation, (tuple, list)) else _Items(translation)
    expected = outcome(lambda p: p.translate(slow))
    assert outcome(lambda p: p.translate(translation)) == expected
    assert outcome(lambda p: p.translate(translation=translation)) == expected


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "translate() missing required argument 'translation' (pos 1)"),
        (((1, 2), 3), {}, "translate() takes at most 1 argument (2 given)"),
        (((1, 2),), {"translation": (1, 2)}, "translate() takes at most 1 argument (2 given)"),
        ((), {"shift": (1, 2)}, "translate() missing required argument 'translation' (pos 1)"),
    ],
)
def test_translate_argument_errors(args, kwargs, message):
    p = q.Polygon(SQUARE)
    with pytest.raises(TypeError) as error:
        p.translate(*args, **kwargs)
    assert str(error.value) == message
    assert p.vertices.tolist() == [list(v) for v in SQUARE]
