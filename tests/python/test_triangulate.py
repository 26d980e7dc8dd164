import numpy as np
import pytest

from quarvane import extension as ext


def triangle_area(tri):
    a, b, c = tri
    return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]))


def test_square_with_hole():
    vertices = [(0, 0), (3, 0), (3, 3), (0, 3), (1, 1), (1, 2), (2, 2), (2, 1)]
    result = ext._triangulate(vertices, [4, 8])
    assert result.dtype == np.float64 and result.shape == (8, 3, 2)
    areas = [triangle_area(t) for t in result]
    assert min(areas) > 0
    assert sum(areas) == pytest.approx(8.0)


@pytest.mark.parametrize(
    "vertices, ends, error, message",
    [
        (np.zeros((4, 3)), [4], ValueError, "'vertices' must have shape (N, 2)."),
        ([(0, 0), (1, 0), (0, 1)], [[3]], ValueError, "'ring_ends' must be one-dimensional."),
        ([(0, 0), (1, 0), (1, 1), (0, 1), (0, 0.5)], [4], RuntimeError, "Ring ends must terminate at the vertex count."),
        ([(0, 0), (1, 0), (2, 0)], [3], RuntimeError, "Triangulation rings must have nonzero area."),
        ([(0, 0), (1, 0), (float("nan"), 1)], [3], RuntimeError, "Triangulation vertices must be finite."),
    ],
)
def test_errors(vertices, ends, error, message):
    with pytest.raises(error) as info:
        ext._triangulate(vertices, ends)
    assert str(info.value) == message


def test_unconvertible_input_propagates():
    with pytest.raises((TypeError, ValueError)):
        ext._triangulate([("a", "b")], [1])
