"""The shared argument converters, seen through the bindings that use them."""
import math

import numpy as np
import pytest

import quarvane as q


# Lengths become llround(v * 100000): halves away from zero, no rounding to even. Rectangle
# centers are stored unchanged in the center-and-size form with an even size.
@pytest.mark.parametrize(
    "value, database_units",
    [
        (0.000005, 1),
        (0.0000049, 0),
        (-0.000005, -1),
        (1.5e-5, 2),
        (2.5e-5, 3),
        (-2.5e-5, -3),
        (1.0, 100000),
    ],
)
def test_to_database_units(value, database_units):
    r = q.Rectangle(center=(value, 0), size=(0, 0))
    assert r.x_mid == database_units / 100000.0
    assert r.center[0] == database_units * 1e-5


def test_from_database_units_divides():
    # A single value is a division, array entries a multiplication by 1e-5.
    r = q.Rectangle(center=(3.00001, 0), size=(0, 0))
    assert r.x_mid == 300001 / 100000.0
    assert r.center[0] == 300001 * 1e-5


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 5e13, -5e13])
def test_lengths_outside_the_database_range(value):
    with pytest.raises(ValueError, match="'corner1' must be a finite length within the database range."):
        q.Rectangle((value, 0), (1, 1))
    with pytest.raises(ValueError, match="'vertices' must be a finite length"):
        q.Polygon([(0, 0), (1, 0), (1, value)])
    with pytest.raises(ValueError, match="'radius' must be a finite length"):
        q.Circle(value)
    with pytest.raises(ValueError, match="'translation' must be a finite length"):
        q.Rectangle((0, 0), (1, 1)).translate((value, 0))


def test_largest_length_in_range():
    r = q.Rectangle((4.6e13, 0), (4.6e13, 0))
    assert r.x_min == 4.6e13


VECTOR_CASES = [
    (1 + 2j, (1.0, 2.0)),
    ((1, 2), (1.0, 2.0)),
    ([1.5, -2], (1.5, -2.0)),
    (np.array([3.0, 4.0]), (3.0, 4.0)),
    (np.array([3, 4], dtype=np.int32), (3.0, 4.0)),
    ((np.float32(0.5), np.int64(2)), (0.5, 2.0)),
]


@pytest.mark.parametrize("value, expected", VECTOR_CASES)
def test_parse_vector2(value, expected):
    r = q.Rectangle(center=value, size=(0, 0))
    assert (r.x_mid, r.y_mid) == expected


@pytest.mark.parametrize(
    "value, error, message",
    [
        ((1, 2, 3), TypeError, "'center' must be a sequence of 2 numbers."),
        (5, TypeError, "'center' must be a sequence of 2 numbers."),
        ({1: 2, 3: 4}, TypeError, "'center' must be a sequence of 2 numbers."),
        (np.zeros(3), TypeError, "'center' must be a sequence of 2 numbers."),
        (("a", 1), RuntimeError, "Error parsing item 'center[0]'."),
        ((1, None), RuntimeError, "Error parsing item 'center[1]'."),
        ("ab", RuntimeError, "Error parsing item 'center[0]'."),
    ],
)
def test_parse_vector2_errors(value, error, message):
    with pytest.raises(error) as info:
        q.Rectangle(center=value, size=(1, 1))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "value, expected",
    [(3, 3.0), (np.float64(2.5), 2.5), ((1, 2), [1.0, 2.0]), (np.array([1.0, 2.0]), [1.0, 2.0])],
)
def test_parse_scalar_or_pair(value, expected):
    radius = q.Circle(value).radius
    if isinstance(expected, float):
        assert type(radius) is float and radius == expected
    else:
        assert radius.tolist() == expected


@pytest.mark.parametrize(
    "value, error, message",
    [
        (1j, RuntimeError, "Unable to get value from 'radius'."),
        (None, TypeError, "'radius' cannot be 'None'."),
        ("1", TypeError, "'radius' must be a sequence of 2 numbers."),
        ((1, 2, 3), TypeError, "'radius' must be a sequence of 2 numbers."),
    ],
)
def test_parse_scalar_or_pair_errors(value, error, message):
    with pytest.raises(error) as info:
        q.Circle(value)
    assert str(info.value) == message


def test_parse_sequence_items():
    # Points come back as database units times 1e-5.
    expected = [[v * 100000 * 1e-5 for v in p] for p in [(0, 1), (2, 3), (4, 5), (6, 7)]]
    assert q.snap_to_grid([1j, (2, 3), [4.0, 5], np.array([6, 7])]).tolist() == expected


@pytest.mark.parametrize(
    "vertices, error, message",
    [
        (None, TypeError, "'vertices' cannot be 'None'."),
        (5, TypeError, "'vertices' must be a sequence."),
        ([(0, 0), (1, 0), 3], RuntimeError, "Error parsing item 'vertices[2]'."),
        ([(0, 0), None, (1, 1)], RuntimeError, "Error parsing item 'vertices[1]'."),
        ([(0, 0), (1, 0, 2), (1, 1)], RuntimeError, "Error parsing item 'vertices[1]'."),
        (np.zeros((3, 3)), RuntimeError, "Error parsing item 'vertices[0]'."),
    ],
)
def test_parse_sequence_errors(vertices, error, message):
    with pytest.raises(error) as info:
        q.Polygon(vertices)
    assert str(info.value) == message


ARRAY_CASES = [
    np.array([[0, 0], [2, 0], [2, 1.5], [0.25, 1]]),
    np.array([[0, 0], [2, 0], [2, 1.5], [0.25, 1]])[::-1],
    np.array([[0, 0], [2, 0], [2, 1.5], [0.25, 1]], order="F"),
    np.array([[0, 0, 9], [2, 0, 9], [2, 1.5, 9]])[:, :2],
    np.array([[0, 0], [2, 0], [2, 3]], dtype=np.int64),
    np.array([[0, 0], [2, 0], [2, 3]], dtype=np.float32),
    np.array([[0, 0], [1, 0], [1, 1]], dtype=bool),
]


@pytest.mark.parametrize("array", ARRAY_CASES)
def test_array_fast_path_equals_item_protocol(array):
    from_array = q.Polygon(array).vertices
    from_items = q.Polygon([tuple(p) for p in array]).vertices
    from_lists = q.Polygon(array.tolist()).vertices
    assert np.array_equal(from_array, from_items) and np.array_equal(from_array, from_lists)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_array_subtype_uses_item_protocol():
    # A matrix row is a (1, 2) matrix, not a pair: refused just as the item protocol does.
    with pytest.raises(RuntimeError, match=r"Error parsing item 'vertices\[0\]'."):
        q.Polygon(np.matrix([[0, 0], [1, 0], [1, 1]]))


def test_array_with_nan_is_refused():
    with pytest.raises(ValueError, match="'vertices' must be a finite length"):
        q.Polygon(np.array([[0, 0], [1, math.nan], [1, 1]]))


@pytest.mark.parametrize(
    "value, message",
    [
        ([1, np.array([1, 2])], None),
        ([1, 2j], None),
        ([1, "x"], None),
    ],
)
def test_parse_real_sequence_errors_fall_through(value, message):
    # snap_to_grid discards the reader messages and reports its own.
    with pytest.raises(TypeError, match="Argument 'value' must be a scalar"):
        q.snap_to_grid(value)


def test_parse_real_sequence_values():
    values = [0.0004, np.float64(0.0016), 3, np.array(0.0026), True]
    assert q.snap_to_grid(values).tolist() == [0.0, 0.002, 3.0, 0.003, 1.0]


def test_ring_sequence_errors():
    outer = [(0, 0), (10, 0), (10, 10), (0, 10)]
    with pytest.raises(TypeError, match="'holes' must be a sequence type object."):
        q.Polygon(outer, holes=5)
    with pytest.raises(RuntimeError, match=r"Error parsing item 'holes\[1\]'."):
        q.Polygon(outer, holes=[[(1, 1), (2, 1), (2, 2)], 7])
    with pytest.raises(RuntimeError, match=r"Error parsing item 'holes\[0\]'."):
        q.Polygon(outer, holes=[[(1, 1), 2, (2, 2)]])


def test_bounds_to_arrays():
    low, high = q.Rectangle((0, -1), (3, 2)).bounds()
    for array in (low, high):
        assert isinstance(array, np.ndarray) and array.dtype == np.float64 and array.shape == (2,)
    assert low.tolist() == [0.0, -1.0] and high.tolist() == [300000 * 1e-5, 2.0]
    # Each call makes new arrays.
    a, _ = q.Rectangle((0, 0), (1, 1)).bounds()
    a[0] = 5
    r = q.Rectangle((0, 0), (1, 1))
    assert r.bounds()[0][0] == 0.0


class LyingLength:
    """A sequence that claims 2^62 items (more than any list could reserve) but holds few."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        return self.items[index]


# The reported length is not trusted for the allocation: reading stops at the first item
# that cannot be had, with the converter's own error.
@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: q.Polygon(LyingLength([(0, 0), (1, 0), (1, 1)])), RuntimeError, r"'vertices\[3\]'"),
        (lambda: q.Polygon([(0, 0), (4, 0), (4, 4)], [LyingLength([(1, 1), (2, 1)])]), RuntimeError,
         r"'holes\[0\]'"),
        (lambda: q.snap_to_grid(LyingLength([1.0])), TypeError, "Argument 'value' must be a scalar"),
        (lambda: q.snap_to_grid(LyingLength([(1.0, 2.0)])), TypeError, "Argument 'value' must be a scalar"),
    ],
)
def test_sequence_length_is_only_a_hint(call, error, message):
    with pytest.raises(error, match=message):
        call()
