import math

import numpy as np
import pytest

import quarvane as q


def corners(r):
    return (r.x_min, r.y_min), (r.x_max, r.y_max)


@pytest.mark.parametrize(
    "args, kwargs, center, size",
    [
        (((1, 1),), {}, (0, 0), (2, 2)),
        ((), {"corner2": (1, 1)}, (0, 0), (2, 2)),
        (((1, 1),), {"center": (2, 2)}, (2, 2), (2, 2)),
        ((), {"size": (2, 1)}, (0, 0), (2, 1)),
        ((), {"size": (-2, -1), "center": (1, 1)}, (1, 1), (2, 1)),
        (((0, 0), (2, 1)), {"size": (5, 5)}, (2.5, 2.5), (5, 5)),
        (((2, 3), (0, 0)), {}, (1, 1.5), (2, 3)),
        (((0, 0),), {"size": (-4, 2)}, (2, 1), (4, 2)),
        ((None, (4, 2)), {"size": (4, 2)}, (2, 1), (4, 2)),
        ((1j, 2 + 3j), {}, (1, 2), (2, 2)),
    ],
)
def test_constructor_forms(args, kwargs, center, size):
    r = q.Rectangle(*args, **kwargs)
    assert (r.x_mid, r.y_mid) == center
    assert np.allclose(r.size, size, rtol=0, atol=1e-12)
    assert r.rotation == 0.0


def test_odd_size_around_center():
    # 3 database units: corners 3 - 2 = 1 and 3 + 1 = 4, so the center truncates to 2.
    r = q.Rectangle(center=(0.00003, -0.00003), size=(0.00003, 0.00003))
    assert r.x_mid == 0.00002 and r.y_mid == -0.00003


@pytest.mark.parametrize("kwargs", [{}, {"center": (1, 1)}, {"corner1": None, "size": None}])
def test_not_enough_arguments(kwargs):
    with pytest.raises(ValueError) as info:
        q.Rectangle(**kwargs)
    assert str(info.value) == "Not enough arguments for 'Rectangle': please provide at least one corner or 'size'."


def test_constructor_argument_errors():
    with pytest.raises(TypeError, match="'size' must be a sequence of 2 numbers."):
        q.Rectangle(size=(1, 2, 3))
    with pytest.raises(TypeError):
        q.Rectangle((0, 0), (1, 1), rotation="a")
    with pytest.raises(ValueError, match="'rotation' must be a finite number."):
        q.Rectangle((0, 0), (1, 1), rotation=math.nan)
    # A corner plus a size beyond the database range is refused instead of wrapping around.
    with pytest.raises(ValueError, match="Rectangle corners are beyond the database range."):
        q.Rectangle((4e13, 0), size=(4e13, 1))
    with pytest.raises(ValueError, match="Rectangle corners are beyond the database range."):
        q.Rectangle((4e13, 0), center=(-4e13, 0))


def test_reinitialising_replaces_the_shape():
    r = q.Rectangle((0, 0), (1, 1))
    r.__init__((0, 0), (3, 3))
    assert r.area() == 9.0


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (q.Rectangle((2, 3), (0, 0)), q.Rectangle((0, 0), (2, 3)), True),
        (q.Rectangle((0, 0), (2, 1), rotation=90), q.Rectangle((0, 0), (1, 2)), False),
        (q.Rectangle((0, 0), (2, 1), rotation=90), q.Rectangle((0, 0), (2, 1), rotation=270), True),
        (q.Rectangle((0, 0), (2, 1), rotation=10), q.Rectangle((0, 0), (2, 1), rotation=370), True),
        (q.Rectangle((0, 0), (2, 1)), q.Rectangle((0, 0), (2, 1.00001)), False),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal and (a != b) is not equal


def test_equality_with_other_types():
    r = q.Rectangle((0, 0), (1, 1))
    assert r != q.Polygon([(0, 0), (1, 0), (1, 1), (0, 1)])
    assert (r == 5) is False
    with pytest.raises(TypeError):
        r < r


def test_bound_attributes():
    r = q.Rectangle((1, 2), (3, 5))
    assert (r.x_min, r.y_min, r.x_max, r.y_max) == (1.0, 2.0, 3.0, 5.0)
    r.x_min = 0.00042  # not snapped: a rectangle's translation stays exact
    assert r.x_min == 0.00042 and r.x_max == 2.00042
    r.y_max = 0
    assert (r.y_min, r.y_max) == (-3.0, 0.0)
    r.x_max = 10
    assert r.x_max == 10.0 and r.size[0] == 2.0
    r.y_min = -1
    assert r.y_min == -1.0


def test_bounds_of_a_rotated_rectangle_move_as_a_whole():
    r = q.Rectangle((0, 0), (2, 1), rotation=90)
    assert corners(r) == ((0.5, -0.5), (1.5, 1.5))
    r.x_min = 0
    assert corners(r) == ((0.0, -0.5), (1.0, 1.5))
    assert r.size.tolist() == [2.0, 1.0]


def test_mid_center_size_rotation():
    r = q.Rectangle((0, 0), (2, 2))
    r.x_mid = 5
    r.y_mid = -1
    assert r.center.tolist() == [5.0, -1.0]
    r.center = 1 + 1j
    assert (r.x_mid, r.y_mid) == (1.0, 1.0)
    r.size = (-4, 6)
    assert r.size.tolist() == [4.0, 600000 * 1e-5] and r.center.tolist() == [1.0, 1.0]
    r.rotation = 30
    assert r.rotation == 30.0


@pytest.mark.parametrize(
    "attribute, value, error, message",
    [
        ("rotation", "a", TypeError, "'rotation' must be a number."),
        ("rotation", 1j, TypeError, None),
        ("rotation", math.inf, ValueError, "'rotation' must be a finite number."),
        ("x_min", "a", TypeError, "'x_min' must be a number."),
        ("y_max", None, TypeError, "'y_max' must be a number."),
        ("x_mid", [1], TypeError, "'x_mid' must be a number."),
        ("y_mid", math.nan, ValueError, "'y_mid' must be a finite length within the database range."),
        ("center", None, TypeError, "'center' cannot be 'None'."),
        ("center", (1, 2, 3), TypeError, "'center' must be a sequence of 2 numbers."),
        ("size", (1, "a"), RuntimeError, "Error parsing item 'size[1]'."),
        ("size", (math.inf, 1), ValueError, "'size' must be a finite length within the database range."),
    ],
)
def test_failed_setters_leave_the_rectangle_unchanged(attribute, value, error, message):
    r = q.Rectangle((0, 0), (2, 1), rotation=15)
    before = repr(r)
    with pytest.raises(error) as info:
        setattr(r, attribute, value)
    if message:
        assert str(info.value) == message
    assert repr(r) == before


def test_attributes_cannot_be_deleted():
    r = q.Rectangle((0, 0), (1, 1))
    for attribute in ("x_min", "center", "size", "rotation", "x_mid"):
        with pytest.raises(AttributeError):
            delattr(r, attribute)


def test_uninitialised_rectangle():
    r = q.Rectangle.__new__(q.Rectangle)
    with pytest.raises(RuntimeError):
        r.center
    with pytest.raises(RuntimeError):
        r.x_min = 1
    with pytest.raises(RuntimeError):
        str(r)
    with pytest.raises(RuntimeError, match="Unrecognized structure type."):
        r.bounds()


def test_text_forms_and_common_members():
    r = q.Rectangle((0, 0), (2, 1))
    assert "Rectangle" in str(r) and "Rectangle" in repr(r)
    assert isinstance(r._id, str) and r._id != q.Rectangle((0, 0), (2, 1))._id
    r.add_gds_property(1, "tag")
    assert isinstance(r.properties, q.Properties)


def test_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (q.Rectangle,), {})
