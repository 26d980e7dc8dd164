import math

import numpy as np
import pytest

import quarvane as q

INNER_MESSAGE = "Inner radius larger or equal to outer radius."


def test_disc_defaults():
    c = q.Circle(1)
    assert type(c.radius) is float and c.radius == 1.0
    assert c.inner_radius == 0.0
    assert c.center.tolist() == [0.0, 0.0]
    assert c.sector.tolist() == [0.0, 0.0]
    assert c.rotation == 0.0 and c.min_evals == 0


@pytest.mark.parametrize(
    "kwargs, radius, inner, center, sector",
    [
        ({"radius": (1, 2)}, [1.0, 2.0], 0.0, [0.0, 0.0], [0.0, 0.0]),
        ({"radius": (5, 3), "inner_radius": 2}, [5.0, 3.0], 2.0, [0.0, 0.0], [0.0, 0.0]),
        ({"radius": 1, "sector": (90, 0)}, 1.0, 0.0, [0.0, 0.0], [0.0, 90.0]),
        ({"radius": 1, "center": 1j}, 1.0, 0.0, [0.0, 1.0], [0.0, 0.0]),
        ({"radius": np.array([2, 3]), "center": (1, 2)}, [2.0, 3.0], 0.0, [1.0, 2.0], [0.0, 0.0]),
        ({"radius": 3, "inner_radius": (1, 2)}, 3.0, [1.0, 2.0], [0.0, 0.0], [0.0, 0.0]),
        ({"radius": 2, "inner_radius": None, "sector": None}, 2.0, 0.0, [0.0, 0.0], [0.0, 0.0]),
    ],
)
def test_constructor(kwargs, radius, inner, center, sector):
    c = q.Circle(**kwargs)
    for value, expected in ((c.radius, radius), (c.inner_radius, inner)):
        if isinstance(expected, float):
            assert type(value) is float and value == expected
        else:
            assert np.allclose(value, expected, rtol=0, atol=1e-12)
    assert np.allclose(c.center, center, rtol=0, atol=1e-12)
    assert c.sector.tolist() == sector


def test_positional_arguments_and_min_evals():
    c = q.Circle(1, (2, 3), 0.5, (10, 20), 30, 64)
    assert c.inner_radius == 0.5 and c.rotation == 30.0 and c.min_evals == 64
    assert q.Circle(1, min_evals=-5).min_evals == 0


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((0,), {}, ValueError, INNER_MESSAGE),
        ((-1,), {}, ValueError, INNER_MESSAGE),
        ((0.000001,), {}, ValueError, INNER_MESSAGE),
        ((5,), {"inner_radius": (4, 6)}, ValueError, INNER_MESSAGE),
        ((5,), {"inner_radius": 5}, ValueError, INNER_MESSAGE),
        ((1j,), {}, RuntimeError, "Unable to get value from 'radius'."),
        ((None,), {}, TypeError, "'radius' cannot be 'None'."),
        ((1,), {"center": (1, 2, 3)}, TypeError, "'center' must be a sequence of 2 numbers."),
        ((1,), {"inner_radius": "x"}, TypeError, "'inner_radius' must be a sequence of 2 numbers."),
        ((1,), {"sector": (0, "a")}, RuntimeError, "Error parsing item 'sector[1]'."),
        ((1,), {"sector": (0, math.nan)}, ValueError, "'sector' must be a finite number."),
        ((1,), {"rotation": math.inf}, ValueError, "'rotation' must be a finite number."),
        ((math.inf,), {}, ValueError, "'radius' must be a finite length within the database range."),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        q.Circle(*args, **kwargs)
    assert str(info.value) == message


def test_area_and_perimeter_follow_the_shape():
    disc = q.Circle(1)
    assert disc.area() == pytest.approx(math.pi, rel=1e-4)
    assert disc.perimeter() == pytest.approx(2 * math.pi, rel=1e-3)
    ring = q.Circle(2, inner_radius=1)
    assert ring.area() == pytest.approx(3 * math.pi, rel=1e-4)
    quarter = q.Circle(1, sector=(0, 90))
    assert quarter.area() == pytest.approx(math.pi / 4, rel=1e-4)
    ellipse = q.Circle((2, 1))
    assert ellipse.area() == pytest.approx(2 * math.pi, rel=1e-4)


def test_bounds_of_sectors_and_rotated_ellipses():
    c = q.Circle(1, (5, 5))
    assert (c.x_min, c.y_min, c.x_max, c.y_max) == (4.0, 4.0, 6.0, 6.0)
    quarter = q.Circle(1, sector=(0, 90))
    assert (quarter.x_min, quarter.y_min, quarter.x_max, quarter.y_max) == (0.0, 0.0, 1.0, 1.0)
    ellipse = q.Circle((2, 1), rotation=90)
    assert (ellipse.x_max, ellipse.y_max) == (1.0, 2.0)


def test_bound_setters_move_the_center():
    c = q.Circle(1, (5, 5))
    c.x_min = 0
    assert c.center.tolist() == [1.0, 5.0]
    c.y_max = 0.00042  # not snapped
    assert c.y_max == 0.00042
    sector = q.Circle(1, (5, 5), sector=(0, 90))
    sector.x_min = 0
    assert sector.x_min == 0.0 and sector.x_mid == 0.0
    assert sector.radius == 1.0


def test_setters_invalidate_the_polygon_cache():
    c = q.Circle(1)
    area = c.area()
    for attribute, value in [
        ("radius", 2),
        ("inner_radius", 1),
        ("center", (3, 3)),
        ("sector", (0, 180)),
        ("rotation", 45),
        ("x_mid", 1),
        ("min_evals", 400),
    ]:
        setattr(c, attribute, value)
    assert c.area() == pytest.approx((4 - 1) * math.pi / 2, rel=1e-4)
    assert c.area() != area
    assert (c.x_mid, c.y_mid) == (1.0, 3.0) and c.min_evals == 400
    assert c.to_polygon().vertices.shape[0] >= 400


def test_sector_setter_orders_the_angles():
    c = q.Circle(1)
    c.sector = (270, -90)
    assert c.sector.tolist() == [-90.0, 270.0]


def test_min_evals_setter():
    c = q.Circle(1)
    c.min_evals = -3
    assert c.min_evals == 0
    c.min_evals = 2**32 + 7  # low 32 bits
    assert c.min_evals == 7
    with pytest.raises(TypeError):
        c.min_evals = 1.5
    assert c.min_evals == 7


@pytest.mark.parametrize(
    "attribute, value, error, message",
    [
        ("radius", 1, ValueError, INNER_MESSAGE),
        ("radius", None, TypeError, "'radius' cannot be 'None'."),
        ("radius", 1j, RuntimeError, "Unable to get value from 'radius'."),
        ("inner_radius", None, TypeError, "'inner_radius' cannot be 'None'."),
        ("inner_radius", (1, 5), ValueError, INNER_MESSAGE),
        ("center", None, TypeError, "'center' cannot be 'None'."),
        ("sector", None, TypeError, "'sector' cannot be 'None'."),
        ("rotation", "a", TypeError, "'rotation' must be a number."),
        ("x_min", "a", TypeError, "'x_min' must be a number."),
        ("y_mid", math.inf, ValueError, "'y_mid' must be a finite length within the database range."),
    ],
)
def test_failed_setters_leave_the_circle_unchanged(attribute, value, error, message):
    c = q.Circle(4, (1, 1), inner_radius=2, sector=(0, 45), rotation=10)
    before = repr(c)
    with pytest.raises(error) as info:
        setattr(c, attribute, value)
    assert str(info.value) == message
    assert repr(c) == before


def test_inner_radius_can_be_removed():
    c = q.Circle(2, inner_radius=1)
    c.inner_radius = 0
    assert c.inner_radius == 0.0
    assert c.area() == pytest.approx(4 * math.pi, rel=1e-4)


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (q.Circle(1), q.Circle(1), True),
        (q.Circle(1), q.Circle(1.00001), False),
        (q.Circle(1, rotation=10), q.Circle(1, rotation=50), True),
        (q.Circle((2, 1), rotation=10), q.Circle((2, 1), rotation=50), True),
        (q.Circle(1, sector=(0, 90), rotation=10), q.Circle(1, sector=(0, 90), rotation=370), True),
        (q.Circle(1, sector=(0, 90), rotation=10), q.Circle(1, sector=(0, 90), rotation=190), False),
        (q.Circle(1, sector=(0, 90)), q.Circle(1, sector=(90, 0)), True),
        (q.Circle(1, min_evals=10), q.Circle(1, min_evals=100), True),
        (q.Circle(2, inner_radius=1), q.Circle(2), False),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal and (a != b) is not equal


def test_absurd_vertex_counts_are_refused():
    c = q.Circle(1e12)  # at the default tolerance this asks for far too many points
    with pytest.raises(RuntimeError, match="vertices in one ring"):
        c.to_polygon()
    c = q.Circle(1, min_evals=2**31 - 1)
    with pytest.raises(RuntimeError, match="vertices in one ring"):
        c.to_polygon()


def test_uninitialised_circle():
    c = q.Circle.__new__(q.Circle)
    with pytest.raises(RuntimeError):
        c.radius
    with pytest.raises(RuntimeError):
        c.radius = 1
    with pytest.raises(RuntimeError, match="Unrecognized structure type."):
        c.area()
    with pytest.raises(RuntimeError):
        c == q.Circle(1)
