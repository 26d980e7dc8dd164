"""Corner points of axis-parallel paths through waypoints (_manhatan_path)."""
import warnings

import numpy as np
import pytest

from quarvane import extension as ext


def path(c1, c2, a1, a2, waypoints):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # Values come back multiplied by 1e-5, so a few carry a rounding in the last bit.
        return np.round(ext._manhatan_path(c1, c2, a1, a2, waypoints), 9).tolist()


@pytest.mark.parametrize("c1, c2, a1, a2, waypoints, expected", [
    # The end axis cannot be met without waypoints and is not forced.
    ((0, 0), (10, 5), 0, 0, [], [[0, 0], [10, 0], [10, 5]]),
    ((0, 0), (0, 10), -1, -1, [], [[0, 0], [0, 10]]),
    ((0, 0), (10, 10), -1, -1, [], [[0, 0], [10, 0], [10, 10]]),
    # The half-way arrival point is absorbed by the final move along x.
    ((0, 0), (10, 10), 0, 0, [5], [[0, 0], [5, 0], [5, 10], [10, 10]]),
    ((0, 0), (10, 10), 1, 1, [5], [[0, 0], [0, 5], [10, 5], [10, 10]]),
    # Both free, first value equal to the start's y: read as a y coordinate.
    ((0, 0), (10, 10), -1, -1, [0, 5], [[0, 0], [5, 0], [5, 10], [10, 10]]),
    # Free start, fixed end: built from the end backwards, still returned start first.
    ((0, 0), (10, 10), -1, 1, [], [[0, 0], [10, 0], [10, 10]]),
    ((0, 0), (10, 10), -1, 0, [], [[0, 0], [0, 10], [10, 10]]),
    # Point form; a target behind but off the line makes a detour of two corners.
    ((0, 0), (5, 3), 0, -1, [(10, 0), (5, 3)], [[0, 0], [10, 0], [10, 3], [5, 3]]),
    ((0, 0), (20, 20), -1, -1, [(0, 10), (10, 10)], [[0, 0], [0, 10], [20, 10], [20, 20]]),
])
def test_corners(c1, c2, a1, a2, waypoints, expected):
    assert path(c1, c2, a1, a2, waypoints) == expected


def test_positive_axis_is_y():
    for waypoints in ([], [3], [3, 4, 6]):
        assert path((0, 0), (10, 10), 7, 3, waypoints) == path((0, 0), (10, 10), 1, 1, waypoints)


def test_waypoint_forms():
    pairs = [(5, 0), (5, 8)]
    assert path((0, 0), (10, 10), 0, -1, pairs) == path((0, 0), (10, 10), 0, -1, np.array(pairs, dtype=float))
    assert path((0, 0), (10, 10), 0, 0, np.array([5.0])) == path((0, 0), (10, 10), 0, 0, [5])
    assert path(1 + 2j, (10, 10), 0, -1, []) == [[1, 2], [10, 2], [10, 10]]


def test_point_behind_on_the_line_is_skipped_with_a_warning():
    with pytest.warns(RuntimeWarning, match=r"^Skipped point \(10, 0\) from route$"):
        result = ext._manhatan_path((0, 0), (5, 5), 0, -1, [(10, 0), (5, 0)])
    assert np.allclose(result, [[0, 0], [5, 0], [5, 5]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="Skipped point"):
            ext._manhatan_path((0, 0), (5, 5), 0, -1, [(10, 0), (5, 0)])


def test_coordinates_round_half_away_from_zero():
    result = ext._manhatan_path((0.000005, -0.000005), (0.000015, -0.000005), -1, -1, [])
    assert result.dtype == np.float64 and result.shape == (2, 2)
    assert np.allclose(result, [[1e-5, -1e-5], [2e-5, -1e-5]], rtol=0, atol=1e-12)


@pytest.mark.parametrize("args, error, message", [
    (((0, 0), (1, 1), 0, 0), RuntimeError, "Expected 5 arguments."),
    ((None, (1, 1), 0, 0, []), TypeError, "'center1' cannot be 'None'."),
    (((0, 0), (1, 2, 3), 0, 0, []), TypeError, "'center2' must be a sequence of 2 numbers."),
    (((0, 0), (1, 1), "x", 0, []), TypeError, ""),
    (((0, 0), (1, 1), 0, 0, 5), TypeError, "'waypoints' must be a sequence."),
    (((0, 0), (1, 1), 0, 0, [(1, 2), "ab"]), RuntimeError, r"Error parsing item 'waypoints\[1\]'."),
    (((0, 0), (1, 1), 0, 0, [float("nan")]), ValueError, "waypoints"),
])
def test_errors(args, error, message):
    with pytest.raises(error, match=message):
        ext._manhatan_path(*args)
