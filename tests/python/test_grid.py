import math

import numpy as np
import pytest

import quarvane as q

SCALAR_CASES = [
    # function, value, keywords, expected
    (q.snap_to_grid, 0.0005, {}, 0.001),
    (q.snap_to_grid, -0.0005, {}, 0.0),
    (q.snap_to_grid, 0.0015, {}, 0.002),
    (q.snap_to_grid, -0.0015, {}, -0.001),
    (q.snap_to_grid, 0.00049, {}, 0.0),
    (q.snap_to_grid, 1.0004, {}, 1.0),
    (q.grid_floor, 1.0004, {}, 1.0),
    (q.grid_ceil, 1.0004, {}, 1.001),
    (q.grid_floor, 0.0005, {}, 0.0),
    (q.grid_ceil, 0.0005, {}, 0.001),
    (q.grid_floor, -0.0005, {}, -0.001),
    # Values on the grid whose quotient in doubles lands just off the integer stay where they are.
    (q.grid_floor, 2.3, {}, 2.3),
    (q.grid_floor, 0.009, {}, 0.009),
    (q.grid_floor, -2.619, {}, -2.619),
    (q.grid_ceil, 0.017, {}, 0.017),
    (q.grid_ceil, -1.001, {}, -1.001),
    (q.grid_ceil, 1.1, {}, 1.1),
    (q.grid_floor, -1.1, {}, -1.1),
    (q.grid_ceil, 4.35, {}, 4.35),
    (q.grid_floor, 4.35, {}, 4.35),
    # Even step of 1000 database units.
    (q.snap_to_grid, 0.0074, {"grid": 0.005, "multiple": 2}, 0.01),
    (q.snap_to_grid, 0.0075, {"grid": 0.005, "multiple": 2}, 0.01),
    (q.snap_to_grid, -0.0075, {"grid": 0.005, "multiple": 2}, -0.01),
    # Odd step of 5 database units: a negative half goes toward zero.
    (q.snap_to_grid, -0.00003, {"grid": 0.00005}, 0.0),
    (q.snap_to_grid, -0.00008, {"grid": 0.00005}, -0.00005),
    (q.snap_to_grid, 0.00003, {"grid": 0.00005}, 0.00005),
    (q.snap_to_grid, np.float64(0.0006), {}, 0.001),
    (q.snap_to_grid, np.array(0.0006), {}, 0.001),
    (q.snap_to_grid, 3, {"grid": 2}, 4.0),
]


@pytest.mark.parametrize("function, value, keywords, expected", SCALAR_CASES)
def test_scalar_rounding(function, value, keywords, expected):
    result = function(value, **keywords)
    assert type(result) is float
    assert result == expected


def test_negative_zero_of_ceil():
    result = q.grid_ceil(-0.0005)
    assert result == 0.0 and math.copysign(1.0, result) == -1.0


@pytest.mark.parametrize("function", [q.snap_to_grid, q.grid_floor, q.grid_ceil])
def test_shapes(function):
    numbers = function([0.0004, 0.0006])
    assert numbers.shape == (2,) and numbers.dtype == np.float64
    points = function([(0.0004, 0.0006)])
    assert points.shape == (1, 2)
    assert function([]).shape == (0, 2)
    assert function(np.zeros((3, 2))).shape == (3, 2)
    assert function(np.zeros(3)).shape == (3,)
    assert function((0.0004, 0.0006)).shape == (2,)


def test_sequence_values():
    assert q.snap_to_grid([0.0004, 0.0006]).tolist() == [0.0, 0.001]
    assert q.snap_to_grid([(0.0004, 0.0006)]).tolist() == [[0.0, 0.001]]
    assert q.snap_to_grid([1j]).tolist() == [[0.0, 1.0]]
    # Points come back as database units times 1e-5, numbers as database units / 100000.
    assert q.snap_to_grid([1 + 2j, (3.00049, -0.0015)]).tolist() == [[1.0, 2.0], [300000 * 1e-5, -0.001]]
    assert q.snap_to_grid(3.00049) == 3.0


def test_array_fast_path_matches_item_protocol():
    rng = np.random.default_rng(1)
    points = rng.uniform(-100, 100, (500, 2))
    listed = [tuple(p) for p in points]
    for function in (q.snap_to_grid, q.grid_floor, q.grid_ceil):
        assert np.array_equal(function(points), function(listed))
        assert np.array_equal(function(points[:, 0]), function(list(points[:, 0])))
        # Non-contiguous views and other real dtypes read the same values.
        assert np.array_equal(function(points[::2]), function(listed[::2]))
        assert np.array_equal(function(points.astype(np.float32)), function(points.astype(np.float32).tolist()))
    ints = np.arange(-5, 5, dtype=np.int64)
    assert np.array_equal(q.snap_to_grid(ints, grid=2), q.snap_to_grid(ints.tolist(), grid=2))


def test_snapping_agrees_with_numpy():
    values = np.linspace(-3, 3, 6001) + 0.0000123
    expected = np.floor(np.round(values * 100000) / 100 + 0.5) * 100 / 100000
    assert np.allclose(q.snap_to_grid(values), expected, rtol=0, atol=1e-12)


def test_grid_follows_config():
    old = q.config.grid
    try:
        q.config.grid = 0.005
        assert q.snap_to_grid(0.0026) == 0.005
    finally:
        q.config.grid = old


def test_non_finite_values():
    assert q.grid_floor(math.inf) == math.inf
    assert q.grid_ceil(-math.inf) == -math.inf
    assert math.isnan(q.grid_floor(math.nan))
    for value in (math.nan, math.inf, 1e15, [0.0, math.nan], [(0.0, math.inf)]):
        with pytest.raises(ValueError, match="'value' must be a finite length within the database range."):
            q.snap_to_grid(value)


VALUE_TYPE_MESSAGE = "Argument 'value' must be a scalar, sequence of scalars, or sequence of 2D coordinates."


@pytest.mark.parametrize("value", [None, "1", 1j, np.zeros((3, 3)), [1, "a"], [[1, 2, 3]], [[0, 1], 2]])
def test_bad_values(value):
    with pytest.raises(TypeError) as info:
        q.snap_to_grid(value)
    assert str(info.value) == VALUE_TYPE_MESSAGE


@pytest.mark.parametrize(
    "keywords, error, message",
    [
        ({"grid": 0}, ValueError, "'grid' must be greater than 0."),
        ({"grid": -1}, ValueError, "'grid' must be greater than 0."),
        ({"grid": 0.000001}, ValueError, "'grid' must be greater than 0."),
        ({"grid": 0, "multiple": 0}, ValueError, "'grid' must be greater than 0."),
        ({"multiple": 0}, ValueError, "'multiple' must be greater than 0."),
        ({"multiple": -3}, ValueError, "'multiple' must be greater than 0."),
        ({"grid": math.nan}, ValueError, "'grid' must be a finite length within the database range."),
        ({"grid": 1e13, "multiple": 1000}, ValueError, "'grid' times 'multiple' is beyond the database range."),
    ],
)
def test_bad_grid_or_multiple(keywords, error, message):
    for function in (q.snap_to_grid, q.grid_floor, q.grid_ceil):
        with pytest.raises(error) as info:
            function(1.0, **keywords)
        assert str(info.value) == message


def test_grid_conversion_error_passes_through():
    with pytest.raises(TypeError, match="must be real number"):
        q.snap_to_grid(1.0, grid="a")


def test_keywords():
    assert q.snap_to_grid(value=0.0074, grid=0.005, multiple=2) == 0.01
    with pytest.raises(TypeError):
        q.snap_to_grid()


def test_rounding_to_database_units_is_half_away_from_zero():
    # On a grid of one database unit snapping is exactly llround(v * 100000).
    rng = np.random.default_rng(5)
    values = np.concatenate(
        [np.arange(-60, 60) * 0.5e-5, rng.uniform(-1e3, 1e3, 20000), [0.0, 4.6e13, -4.6e13, 0.49999999999999994e-5]]
    )

    def llround(v):
        scaled = v * 100000.0
        whole = math.floor(abs(scaled))
        return math.copysign(whole + 1 if abs(scaled) - whole >= 0.5 else whole, scaled)

    expected = np.array([llround(v) / 100000.0 for v in values])
    assert np.array_equal(q.snap_to_grid(values, grid=0.00001), expected)


@pytest.mark.parametrize("value", [0.0, -0.00001, -0.00003, 0.00002])
def test_one_unit_step_keeps_values(value):
    # The vertex rule would move zero and negative values up by one unit on such a step.
    assert q.snap_to_grid(value, grid=0.00001) == value


def reference_snap(value, step):
    """The vertex rule in Python integers: llround(v * 100000), then halves toward +inf."""
    scaled = value * 100000.0
    whole = math.floor(abs(scaled))
    c = int(math.copysign(whole + 1 if abs(scaled) - whole >= 0.5 else whole, scaled))
    h = step // 2
    w = c + h if c > 0 else c - h + 1
    remainder = abs(w) % step
    return w - (remainder if w >= 0 else -remainder)


@pytest.mark.parametrize("step", [2, 3, 4, 5, 7, 100, 101, 1000, 12345, 2**40 + 3])
def test_snapping_matches_the_vertex_rule(step):
    rng = np.random.default_rng(step % 1000)
    database_units = np.concatenate(
        [
            rng.integers(-10**7, 10**7, 5000),
            rng.integers(-(2**51), 2**51, 500),
            rng.integers(-(2**61), 2**61, 100),
            np.arange(-3 * step, 3 * step) if step < 10**5 else np.arange(-10, 10),
        ]
    )
    values = database_units / 100000.0
    expected = np.array([reference_snap(v, step) / 100000.0 for v in values])
    assert np.array_equal(q.snap_to_grid(values, grid=step / 100000.0), expected)


# The array paths of the grid functions give what the item protocol gives, results and errors alike.


def _snap_values():
    rng = np.random.default_rng(29)
    values = np.concatenate((
        rng.uniform(-1000, 1000, 400),
        np.arange(-40, 41) * 0.0005,            # every half of the default grid
        np.arange(-20, 21) * 0.00001,           # single database units
        [0.0, -0.0, 4e13, -4e13, 1.5e-5, 2.5e-5, -2.5e-5],
    ))
    return values


@pytest.mark.parametrize("grid, multiple", [(None, 1), (0.00001, 1), (0.00005, 1), (0.005, 2), (0.001, 7), (1e10, 1)])
@pytest.mark.parametrize("function", [q.snap_to_grid, q.grid_floor, q.grid_ceil])
def test_grid_array_equals_item_protocol(function, grid, multiple):
    values = _snap_values()
    numbers = function(values, grid, multiple)
    assert numbers.shape == values.shape
    assert numbers.tolist() == [function(v, grid, multiple) for v in values.tolist()]
    points = values[: 2 * (values.size // 2)].reshape(-1, 2)
    from_array = function(points, grid, multiple)
    from_list = function([tuple(p) for p in points.tolist()], grid, multiple)
    assert from_array.shape == points.shape
    assert from_array.tolist() == from_list.tolist()


@pytest.mark.parametrize("values", [
    np.array([1, -2, 3], dtype=np.int32),
    np.array([True, False]),
    np.array([0.1, 0.2, 0.3], dtype=np.float32),
    np.arange(12.0)[::3] * 0.0007,
    np.zeros((0, 2)),
], ids=["int32", "bool", "float32", "strided", "no points"])
def test_snap_array_kinds_equal_item_protocol(values):
    listed = values.tolist() if values.ndim == 1 else [tuple(p) for p in values.tolist()]
    expected = q.snap_to_grid(listed) if values.size else q.snap_to_grid([])
    result = q.snap_to_grid(values)
    assert result.shape == expected.shape
    assert result.tolist() == expected.tolist()


@pytest.mark.parametrize("bad", [np.nan, np.inf, 1e300])
@pytest.mark.parametrize("shape", [(4,), (2, 2)])
def test_snap_array_refuses_like_item_protocol(bad, shape):
    values = np.array([0.1, 0.2, bad, 0.3]).reshape(shape)
    listed = values.tolist() if values.ndim == 1 else [tuple(p) for p in values.tolist()]
    with pytest.raises(ValueError) as from_array:
        q.snap_to_grid(values)
    with pytest.raises(ValueError) as from_list:
        q.snap_to_grid(listed)
    assert str(from_array.value) == str(from_list.value)


def test_snap_complex_and_empty_arrays_keep_their_readings():
    assert q.snap_to_grid(np.array([1j, 0.0004 + 0.0006j])).tolist() == [[0.0, 1.0], [0.0, 0.001]]
    assert q.snap_to_grid(np.zeros(0)).shape == (0, 2)
    with pytest.raises(TypeError):
        q.snap_to_grid(np.zeros((3, 3)))


def _exact_rounding(text, step_units, up):
    """grid_floor or grid_ceil of the decimal `text`, in exact rational arithmetic."""
    from fractions import Fraction

    quotient = Fraction(text) * 100000 / step_units
    whole = math.ceil(quotient) if up else math.floor(quotient)
    return float(Fraction(whole * step_units, 100000))


@pytest.mark.parametrize("grid, multiple, step_units", [(None, 1, 100), (0.005, 1, 500), (0.001, 3, 300),
                                                         (0.00001, 1, 1)])
def test_floor_and_ceil_of_decimals_match_exact_rounding(grid, multiple, step_units):
    # Every value of [-3, 3] in 1 nm steps, and the same values a third of a nanometre off, as a
    # user types them: values on the grid stay, the others go to the neighbouring multiple.
    texts = [f"{k / 1000:.3f}" for k in range(-3000, 3001)]
    texts += [f"{k / 1000:.3f}33" for k in range(-3000, 3001, 7)]
    values = np.array([float(t) for t in texts])
    for function, up in ((q.grid_floor, False), (q.grid_ceil, True)):
        expected = np.array([_exact_rounding(t, step_units, up) for t in texts])
        kw = {"grid": grid, "multiple": multiple}
        assert np.array_equal(function(values, **kw), expected)
        assert [function(v, **kw) for v in values[::97]] == list(expected[::97])
