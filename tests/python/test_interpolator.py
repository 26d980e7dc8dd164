import copy
import warnings

import numpy as np
import pytest

import quarvane as q
from quarvane._interpolation import AkimaInterpolator, akima_slopes


def test_one_parameter_linear_and_text_forms():
    f = q.Interpolator([0, 1, 2], [-1, 1, 1])
    result = f([0, 1.5])
    assert result.dtype == np.float64 and result.tolist() == [-1.0, 1.0]
    assert f(0.5) == 0.0 and isinstance(f(0.5), float)
    assert str(f) == "Interpolator for 1 value with 3 samples"
    assert repr(f) == (
        'Interpolator(x=[0, 1, 2], y=[-1, 1, 1], method="linear", coords="real_imag", '
        'extrapolation="extrapolate", parameter_names=())'
    )
    g = q.Interpolator([0, 1, 2], [[-1, 1, 1], [0, -1, -2]])
    assert g([0.5, 1, 3]).tolist() == [[0.0, 1.0, 1.0], [-0.5, -1.0, -3.0]]
    assert g(0.5).tolist() == [0.0, -0.5]
    assert str(g) == "Interpolator for 2 values with 3 samples"


def test_two_parameters():
    f = q.Interpolator([[0, 0], [1, -1], [2, 0]], [10, 20, 30], parameter_names=["param1", "param2"])
    assert f([0.5, -0.5]) == 15.0
    assert f([[0, 0], [1.5, 0]]).tolist() == [10.0, 25.0]
    assert f.parameter_names == ("param1", "param2")
    assert f.x.shape == (3, 2)
    assert str(f) == "Interpolator for 1 value with 3 samples and 2 parameters"
    assert repr(f).startswith("Interpolator(x=[[0, 0], [1, -1], [2, 0]], y=[10, 20, 30]")
    with pytest.raises(RuntimeError, match=r"'x' must have length 2\."):
        f([1, 2, 3])
    with pytest.raises(RuntimeError, match=r"All items in 'x' must have length 2\."):
        f([[1, 2, 3]])
    with pytest.raises(RuntimeError, match="non-empty"):
        f([])


def test_sample_shaping():
    f = q.Interpolator([2, 0, 1], [20, 0, 10])
    assert f.x.tolist() == [0.0, 1.0, 2.0] and f.y.tolist() == [0.0, 10.0, 20.0]
    s = q.Interpolator([5], [7])
    assert s.x.tolist() == pytest.approx([4.0, 5.0, 6.0]) and s.y.tolist() == [7.0, 7.0, 7.0]
    assert s(100) == 7.0
    assert q.Interpolator([0], [7]).x.tolist() == [0.0, 0.5, 1.0]


def test_extrapolation():
    c = q.Interpolator([0, 1], [1, 2], extrapolation="constant")
    assert (c(5), c(-3)) == (2.0, 1.0)
    e = q.Interpolator([0, 1], [1, 2])
    assert (e(5), e(-3)) == (6.0, -2.0)
    with pytest.warns(RuntimeWarning, match="Constant extrapolation is only supported"):
        m = q.Interpolator([[0, 0], [1, 0], [0, 1]], [1, 2, 3], extrapolation="constant")
    assert m.extrapolation == "extrapolate"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            q.Interpolator([[0, 0], [1, 0], [0, 1]], [1, 2, 3], extrapolation="constant")


def test_complex_values_and_phase_unwrapping():
    f = q.Interpolator((0, 1), (np.exp(3.1j), np.exp(-3.1j)), coords="mag_phase")
    assert f(0.5) == pytest.approx(-1.0)
    g = q.Interpolator([0, 1], [1 + 1j, 3 - 1j])
    assert g(0.5) == 2 + 0j
    assert g([0, 1]).dtype == np.complex128
    assert g.y.dtype == np.complex128
    mixed = q.Interpolator([0, 1], [[1, 2], [1j, 3j]])
    assert mixed(0.5).tolist() == [1.5, 2j]
    assert mixed([0, 1]).shape == (2, 2)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"method": "cubic"}, ValueError, "Invalid method"),
        ({"coords": "polar"}, ValueError, "Invalid coords"),
        ({"extrapolation": "clip"}, ValueError, "Invalid extrapolation"),
    ],
)
def test_invalid_options(kwargs, error, message):
    with pytest.raises(error, match=message):
        q.Interpolator([0, 1], [0, 1], **kwargs)


@pytest.mark.parametrize(
    "x, y, error, message",
    [
        ([], [], RuntimeError, r"Independent variable 'x' cannot be empty\."),
        ([0, 1], [1, 2, 3], RuntimeError, r"'x' and 'y' must have the same length\."),
        ([[0, 1], [2]], [1, 2], RuntimeError, r"All samples in 'x' must have the same dimension\."),
        ([0, 1], [[1, 2], [1]], RuntimeError, r"Each 'y' value sequence must have the same size as 'x'\."),
        (5, [1], TypeError, r"'x' must be a sequence\."),
        ([0, 1], 5, TypeError, r"'y' must be a sequence\."),
    ],
)
def test_invalid_data(x, y, error, message):
    with pytest.raises(error, match=message):
        q.Interpolator(x, y)


def test_multidimensional_methods_and_names():
    with pytest.raises(ValueError, match="Multidimensional interpolation is only available with 'linear' method."):
        q.Interpolator([[0, 0], [1, 0], [0, 1]], [1, 2, 3], method="pchip")
    f = q.Interpolator([0, 1], [0, 1], parameter_names=())
    assert f.parameter_names is None
    f.parameter_names = ["f"]
    assert f.parameter_names == ("f",)
    with pytest.raises(ValueError, match=r"length \(2\) must match the number of parameters \(1\)"):
        f.parameter_names = ["a", "b"]
    assert f.parameter_names == ("f",)
    with pytest.raises(TypeError, match="must be strings"):
        f.parameter_names = [1]
    f.parameter_names = None
    assert f.parameter_names is None
    with pytest.raises(AttributeError):
        f.x = [1]


def test_equality_copies_and_hash():
    f = q.Interpolator([0, 1, 2], [-1, 1, 1])
    assert f == q.Interpolator([0, 1, 2], [-1, 1, 1], coords="mag_phase")
    assert f != q.Interpolator([0, 1, 2], [-1, 1, 2])
    assert f != q.Interpolator([0, 1, 2], [[-1, 1, 1]])
    assert (f == 3) is False
    with pytest.raises(TypeError):
        hash(f)
    f.properties["k"] = [1]
    for c in (f.copy(), copy.copy(f), copy.deepcopy(f)):
        assert c == f and c is not f and c._id != f._id
        assert c([0.5]).tolist() == [0.0]
        assert c.properties["k"] == f.properties["k"]


# Hand-computed node slopes for x = 0..4 and y = 0, 0, 1, 1, 1. Segment slopes 0, 1, 0, 0
# extended by -1, -2 on the left and 0, 0 on the right: m = -2, -1, 0, 1, 0, 0, 0, 0.
# Akima node 0: weights |m3 - m2| = 1 and |m1 - m0| = 1 give (m1 + m2) / 2 = -0.5; node 1:
# (m2 + m3) / 2 = 0.5; node 2: weights 0 and 1 give m4 = 0. Makima node 0 adds half the
# absolute sums: 1.5 and 2.5 give (1.5 * -1 + 2.5 * 0) / 4 = -0.375.
def test_akima_slopes_by_hand():
    x = [0, 1, 2, 3, 4]
    y = np.array([0, 0, 1, 1, 1], dtype=float)
    assert akima_slopes(x, y).tolist() == [-0.5, 0.5, 0.0, 0.0, 0.0]
    assert akima_slopes(x, y, "makima").tolist() == [-0.375, 0.5, 0.0, 0.0, 0.0]
    # Equal weights of zero (a straight line) fall back to the mean slope.
    assert akima_slopes([0, 1, 2], np.array([0.0, 2.0, 4.0])).tolist() == [2.0, 2.0, 2.0]
    with pytest.raises(ValueError):
        akima_slopes([0, 0, 1], np.array([0.0, 1.0, 2.0]))


def test_akima_values_and_extrapolation():
    x = [0, 1, 2, 3, 4]
    y = [0, 0, 1, 1, 1]
    # Hermite cubic on [0, 1] at s = 0.5: h10 = 0.125 and h11 = -0.125 weigh the slopes.
    akima = q.Interpolator(x, y, method="akima")
    makima = q.Interpolator(x, y, method="makima")
    assert akima(0.5) == pytest.approx(0.125 * -0.5 - 0.125 * 0.5)
    assert makima(0.5) == pytest.approx(0.125 * -0.375 - 0.125 * 0.5)
    # Beyond the last sample the last polynomial continues (flat here), not NaN.
    assert akima(5.0) == pytest.approx(1.0)
    assert makima(-1.0) == pytest.approx(
        AkimaInterpolator(x, np.array(y, dtype=float)[:, None], method="makima")([-1.0])[0, 0]
    )
    two = q.Interpolator([0, 1], [1, 3], method="makima")
    assert two(2.0) == pytest.approx(5.0)


def test_phase_unwrapping_along_many_turns():
    # 1.5 rad per sample: the unwrapped phase makes thousands of turns, and the midpoint of
    # every interval lies 0.75 rad past its left sample.
    n = 20000
    x = np.arange(n, dtype=float)
    f = q.Interpolator(x, np.exp(1.5j * x), coords="mag_phase")
    mid = x[:-1] + 0.5
    assert np.allclose(f(mid), np.exp(1.5j * mid), atol=1e-6)
