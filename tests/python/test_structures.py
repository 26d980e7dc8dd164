"""Methods every planar structure type shares."""
import copy
import math
import warnings
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

import quarvane as q


def make_shapes():
    return [
        q.Rectangle((0, 0), (2, 1)),
        q.Rectangle((0, 0), (2, 1), rotation=30),
        q.Circle(1, (1, 1)),
        q.Circle((2, 1), inner_radius=(1, 0.5), sector=(10, 200), rotation=15),
        q.Polygon([(0, 0), (4, 0), (4, 3), (0, 3)], [[(1, 1), (2, 1), (2, 2), (1, 2)]]),
    ]


SHAPE_IDS = ["rectangle", "rotated-rectangle", "circle", "elliptic-ring-sector", "polygon-with-hole"]


def bounds_tuple(shape):
    return (shape.x_min, shape.y_min, shape.x_max, shape.y_max)


@pytest.mark.parametrize(
    "shape, area, perimeter",
    [
        (q.Rectangle((0, 0), (2, 1)), 2.0, 6.0),
        (q.Polygon([(0, 0), (4, 0), (4, 3)]), 6.0, 12.0),
        (q.Polygon([(0, 0), (4, 0), (4, 3), (0, 3)], [[(1, 1), (2, 1), (2, 2), (1, 2)]]), 11.0, 18.0),
        (q.Circle(1), math.pi, 2 * math.pi),
    ],
)
def test_area_and_perimeter(shape, area, perimeter):
    assert shape.area() == pytest.approx(area, rel=1e-4)
    assert shape.perimeter() == pytest.approx(perimeter, rel=1e-3)


def test_exact_area_of_a_large_polygon():
    # 1e12 um^2 = 1e22 square database units: beyond 64 bits, exact in 128.
    p = q.Polygon([(0, 0), (1e6, 0), (1e6, 1e6), (0, 1e6)])
    assert p.area() == 1e12


def test_bounds():
    low, high = q.Polygon([(0, 1), (1, 2), (3, -1)]).bounds()
    assert low.tolist() == [0.0, -1.0]
    assert high.tolist() == [300000 * 1e-5, 2.0]


@pytest.mark.parametrize("index", range(5), ids=SHAPE_IDS)
def test_copies(index):
    shape = make_shapes()[index]
    for duplicate in (shape.copy(), copy.copy(shape), copy.deepcopy(shape), shape.__deepcopy__({})):
        assert type(duplicate) is type(shape)
        assert duplicate == shape and duplicate is not shape
        assert duplicate._id != shape._id
        duplicate.translate((1, 0))
        assert duplicate != shape


@pytest.mark.parametrize("index", range(5), ids=SHAPE_IDS)
def test_to_polygon(index):
    shape = make_shapes()[index]
    polygon = shape.to_polygon()
    assert type(polygon) is q.Polygon and polygon is not shape
    # Sampling at the configured tolerance (5 nm) loses up to about 1 % of a 1 um disc.
    assert polygon.area() == pytest.approx(shape.area(), rel=2e-2)
    assert bounds_tuple(polygon) == pytest.approx(bounds_tuple(shape), abs=0.0051)


def test_to_polygon_of_a_polygon_is_a_new_equal_polygon():
    p = make_shapes()[4]
    other = p.to_polygon()
    assert other == p and other is not p and other._id != p._id


@pytest.mark.parametrize("index", range(5), ids=SHAPE_IDS)
def test_transformations_return_self_and_chain(index):
    shape = make_shapes()[index]
    assert shape.rotate(90).translate((1, 0)) is shape
    for result in (
        shape.transform(),
        shape.transform(None),
        shape.scale(2, center=(1, 1)),
        shape.mirror(),
        shape.rotate(37, None),
    ):
        assert result is shape


@pytest.mark.parametrize("index", range(5), ids=SHAPE_IDS)
def test_area_under_transformations(index):
    shape = make_shapes()[index]
    area = shape.area()
    shape.rotate(90, (3, -2)).translate((5, 5)).mirror((1, 5), (0, 5))
    assert shape.area() == pytest.approx(area, rel=2e-3)
    shape.scale(2)
    assert shape.area() == pytest.approx(4 * area, rel=2e-3)
    shape.transform((1, 1), rotation=37, scaling=0.5, x_reflection=True)
    assert shape.area() == pytest.approx(area, rel=5e-3)


def test_quarter_turns_are_exact():
    p = q.Polygon([(0, 0), (3, 0), (3, 1)])
    original = p.copy()
    for _ in range(4):
        p.rotate(90, center=(1.5, 7))
    assert p == original
    r = q.Rectangle((0, 0), (2, 1))
    r.rotate(90)
    assert bounds_tuple(r) == (-1.0, 0.0, 0.0, 2.0)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, (1.0, -3.0, 2.0, -2.0)),  # across the x axis
        ({"axis_endpoint": (1, 5), "axis_origin": (0, 5)}, (1.0, 7.0, 2.0, 8.0)),  # across y = 5
        ({"axis_endpoint": (0, 1)}, (-2.0, 2.0, -1.0, 3.0)),  # across the y axis
    ],
)
def test_mirror(kwargs, expected):
    r = q.Rectangle((1, 2), (2, 3))
    r.mirror(**kwargs)
    assert bounds_tuple(r) == pytest.approx(expected, abs=1e-9)


def test_mirror_default_end_point_is_one_database_unit_from_the_origin():
    # The axis runs through (0, 5) and (0.00001, 0): nearly vertical, so x is negated.
    r = q.Rectangle((1, 0), (2, 1))
    r.mirror(axis_origin=(0, 5))
    assert r.x_max == pytest.approx(-1.0, abs=1e-3)


def test_transform_arguments():
    r = q.Rectangle((0, 0), (2, 1))
    r.transform(x_reflection=2)
    assert bounds_tuple(r) == (0.0, -1.0, 2.0, 0.0)
    r = q.Rectangle((0, 0), (2, 1))
    r.transform(translation=(1, 1), rotation=90, scaling=2)
    assert bounds_tuple(r) == pytest.approx((-1.0, 1.0, 1.0, 5.0))
    p = q.Polygon([(0, 0), (1, 0), (1, 1)])
    p.scale(3, (1, 1))
    assert bounds_tuple(p) == (-2.0, -2.0, 1.0, 1.0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.translate(None), TypeError, "'translation' cannot be 'None'."),
        (lambda s: s.translate((1, 2, 3)), TypeError, "'translation' must be a sequence of 2 numbers."),
        (lambda s: s.mirror(axis_origin=None), TypeError, "'axis_origin' cannot be 'None'."),
        (lambda s: s.mirror(None), TypeError, "'axis_endpoint' cannot be 'None'."),
        (lambda s: s.rotate(90, (1,)), TypeError, "'center' must be a sequence of 2 numbers."),
        (lambda s: s.scale(2, ("a", 0)), RuntimeError, "Error parsing item 'center[0]'."),
        (lambda s: s.transform((math.nan, 0)), ValueError,
         "'translation' must be a finite length within the database range."),
    ],
)
def test_argument_errors_change_nothing(call, error, message):
    for shape in make_shapes():
        before = repr(shape)
        with pytest.raises(error) as info:
            call(shape)
        assert str(info.value) == message
        assert repr(shape) == before


@pytest.mark.parametrize(
    "call",
    [lambda s: s.rotate(math.nan), lambda s: s.scale(math.inf), lambda s: s.scale(1e30),
     lambda s: s.transform((1, 0), scaling=1e14)],
)
def test_core_refusals_raise_and_keep_the_shape(call):
    for shape in make_shapes():
        before = repr(shape)
        with pytest.raises(RuntimeError):
            call(shape)
        assert repr(shape) == before


def test_translation_out_of_the_database_range():
    for shape in make_shapes():
        shape.translate((4e13, 0))
        before = repr(shape)
        with pytest.raises(RuntimeError):
            shape.translate((4e13, 0))
        assert repr(shape) == before


def test_keyword_parser_names():
    r = q.Rectangle((0, 0), (1, 1))
    with pytest.raises(TypeError, match="rotate"):
        r.rotate()
    with pytest.raises(TypeError, match="translate"):
        r.translate()
    with pytest.raises(TypeError, match="mirror"):
        r.mirror(1, 2, 3)
    with pytest.raises(TypeError):
        r.area(1)


@pytest.mark.parametrize("index", range(5), ids=SHAPE_IDS)
def test_repr_svg_is_a_document(index):
    shape = make_shapes()[index]
    svg = shape._repr_svg_()
    assert isinstance(svg, str)
    root = ElementTree.fromstring(svg)
    assert root.tag.endswith("svg") and "viewBox" in root.attrib


@pytest.mark.parametrize("cls", [q.Rectangle, q.Circle, q.Polygon])
def test_uninitialised_objects(cls):
    shape = cls.__new__(cls)
    for method in ("area", "perimeter", "bounds", "copy", "to_polygon", "_repr_svg_"):
        with pytest.raises(RuntimeError, match="Unrecognized structure type."):
            getattr(shape, method)()
    with pytest.raises(RuntimeError, match="Unrecognized structure type."):
        shape.translate((1, 0))
    with pytest.raises(RuntimeError, match="Unrecognized structure type."):
        copy.deepcopy(shape)


def test_method_documentation_names_the_type():
    assert "Polygon: New copy." in q.Polygon.copy.__doc__
    assert "Circle: This object." in q.Circle.translate.__doc__
    assert q.Rectangle.rotate.__text_signature__ == "($self, rotation,  center=(0, 0))"


def test_transform_documentation_states_the_order():
    assert q.Polygon.transform.__text_signature__ == (
        "($self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)")
    lines = q.Polygon.transform.__doc__.splitlines()
    assert lines[0:2] == ["Apply a transformation to this structure:", "self = translate(rotate(mirror(scale(self))))"]


def test_no_warning_on_ordinary_calls():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for shape in make_shapes():
            shape.area()
            shape.bounds()
            shape.to_polygon()


class Reinitialising:
    """A number whose conversion re-initialises the shape being set, dropping the core object
    the wrapper held, and then fills the freed memory."""

    def __init__(self, shape, args, value):
        self.shape, self.args, self.value = shape, args, value

    def _reinitialise(self):
        for _ in range(3):
            self.shape.__init__(*self.args)
        junk = [bytearray(48) for _ in range(20000)]
        del junk

    def __float__(self):
        self._reinitialise()
        return float(self.value)

    def __index__(self):
        self._reinitialise()
        return int(self.value)


RECTANGLE_ARGS = ((0, 0), (2, 2))
CIRCLE_ARGS = (3, (1, 1), 1)
POLYGON_ARGS = ([(0, 0), (4, 0), (4, 4), (0, 4)],)
REINIT_CASES = [
    (q.Rectangle, RECTANGLE_ARGS, name, wrap)
    for name, wrap in [("x_min", None), ("y_max", None), ("x_mid", None), ("rotation", None),
                       ("center", lambda v: (v, 0)), ("size", lambda v: (v, 1))]
] + [
    (q.Circle, CIRCLE_ARGS, name, wrap)
    for name, wrap in [("x_min", None), ("x_mid", None), ("rotation", None), ("min_evals", None),
                       ("radius", None), ("inner_radius", None), ("center", lambda v: (v, 0)),
                       ("sector", lambda v: (v, 90))]
] + [
    (q.Polygon, POLYGON_ARGS, name, wrap)
    for name, wrap in [("x_min", None), ("y_mid", None),
                       ("vertices", lambda v: [(v, 0), (5, 0), (5, 5)]),
                       ("holes", lambda v: [[(v, 1), (3, 1), (3, 3)]])]
]


# Converting the value may run Python code that replaces the shape under the setter; the
# setter then finishes on the core it started with and the object keeps its new shape.
@pytest.mark.parametrize("cls, args, name, wrap", REINIT_CASES,
                         ids=[f"{c.__name__}.{n}" for c, _, n, _ in REINIT_CASES])
def test_setter_survives_reinitialisation_during_conversion(cls, args, name, wrap):
    shape = cls(*args)
    number = Reinitialising(shape, args, 2)
    setattr(shape, name, wrap(number) if wrap else number)
    assert shape == cls(*args)
