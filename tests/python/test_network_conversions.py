"""S/Y/Z conversions under reference impedances, checked against closed forms and scikit-rf."""
import numpy as np
import pytest

from quarvane import extension as ext


def s_from_dense(f, dense, names):
    n = len(names)
    return ext.SMatrix(f, {(names[c] + "@0", names[r] + "@0"): dense[:, r, c] for r in range(n) for c in range(n)})


def dense_of_s(s, names):
    n = len(names)
    return np.stack([np.array([[s[names[c] + "@0", names[r] + "@0"][i] for c in range(n)] for r in range(n)])
                     for i in range(len(s.frequencies))])


def dense_of_terminal(m, names):
    n = len(names)
    return np.stack([np.array([[m[names[r], names[c]][i] for c in range(n)] for r in range(n)])
                     for i in range(len(m.frequencies))])


def random_dense(seed, f, n, scale=1.0):
    rng = np.random.default_rng(seed)
    return scale * (rng.normal(size=(f, n, n)) + 1j * rng.normal(size=(f, n, n)))


def test_one_terminal_closed_forms():
    z = ext.ZMatrix([1.0, 2.0], {("A", "A"): [100, 50]})
    s = ext.z_to_s_matrix(z)
    assert s.ports == {"A": None} and list(s.elements) == [("A@0", "A@0")]
    assert s["A@0", "A@0"].tolist() == pytest.approx([50 / 150, 0])
    zr = 30 - 20j
    y = ext.YMatrix([1.0], {("A", "A"): [0.02 + 0.01j]})
    assert ext.y_to_s_matrix(y, zr)["A@0", "A@0"][0] == pytest.approx((1 - zr * (0.02 + 0.01j)) / (1 + zr * (0.02 + 0.01j)))
    one = ext.SMatrix([1.0], {("P@0", "P@0"): [0.5]})
    assert ext.s_to_z_matrix(one)["P", "P"][0] == pytest.approx(150)
    assert ext.s_to_y_matrix(one, impedances={"P": 50})["P", "P"][0] == pytest.approx(0.5 / 75)


def test_orientation_of_non_reciprocal_matrices():
    z = ext.ZMatrix([1.0], {("A", "B"): [10], ("A", "A"): [50], ("B", "B"): [50]})
    s = ext.z_to_s_matrix(z)
    # Entry (row A, column B) is the element from input B to output A.
    assert s["B@0", "A@0"][0] != 0 and s["A@0", "B@0"][0] == pytest.approx(0)


@pytest.mark.parametrize("impedances", [None, 75, 50 - 10j, {"a": 20 + 5j, "b": 60, "c": 35 - 3j, "extra": 1}])
def test_round_trips_with_complex_references(impedances):
    names = ["a", "b", "c"]
    dense = random_dense(7, 4, 3, 0.3)
    s = s_from_dense([1e9, 2e9, 3e9, 4e9], dense, names)
    z = ext.s_to_z_matrix(s, impedances)
    np.testing.assert_allclose(dense_of_s(ext.z_to_s_matrix(z, impedances), names), dense, rtol=1e-10, atol=1e-12)
    y = ext.s_to_y_matrix(s, impedances)
    np.testing.assert_allclose(dense_of_s(ext.y_to_s_matrix(y, impedances), names), dense, rtol=1e-10, atol=1e-12)
    # Y and Z from one S matrix are inverses of each other.
    np.testing.assert_allclose(dense_of_terminal(ext.y_to_z_matrix(y), names), dense_of_terminal(z, names), rtol=1e-9)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ext.z_to_s_matrix(ext.ZMatrix([1.0], {("A", "A"): [1]}), "x"), TypeError,
         "'impedances' must be a number (float or complex) or a dict mapping terminal names to numbers."),
        (lambda: ext.z_to_s_matrix(ext.ZMatrix([], {}), {1: 50}), TypeError,
         "'impedances' dict keys must be strings (terminal names)."),
        (lambda: ext.z_to_s_matrix(ext.ZMatrix([1.0], {("A", "A"): [1]}), {"A": "x"}), TypeError,
         "'impedances' dict values must be numbers (float or complex)."),
        (lambda: ext.z_to_s_matrix(ext.ZMatrix([1.0], {("A", "B"): [1]}), {"A": 50}), RuntimeError,
         "Missing impedance for terminal 'B'."),
        (lambda: ext.z_to_s_matrix(ext.ZMatrix([1.0], {("B", "A"): [1]}), 0), RuntimeError,
         "Reference impedance for terminal 'A' must have a positive real part."),
        (lambda: ext.z_to_s_matrix(ext.ZMatrix([1.0], {("A", "A"): [1]}), float("nan")), RuntimeError,
         "Reference impedance for terminal 'A' must have a positive real part."),
        (lambda: ext.z_to_s_matrix(ext.ZMatrix([1.0], {("A", "A"): [-50]})), RuntimeError,
         "Singular matrix in z_to_s_matrix at frequency index 0: (Z + Zr) is not invertible. (Check for floating subcircuits.)"),
        (lambda: ext.s_to_z_matrix(ext.SMatrix([1.0, 2.0], {("P@0", "P@0"): [0, 1]})), RuntimeError,
         "Singular matrix in s_to_z_matrix at frequency index 1: (I - S) is not invertible."),
        (lambda: ext.s_to_y_matrix(ext.SMatrix([1.0], {("P@0", "P@0"): [-1]})), RuntimeError,
         "Singular matrix in s_to_y_matrix at frequency index 0: (I + S) is not invertible."),
        (lambda: ext.y_to_s_matrix(ext.YMatrix([1.0], {("A", "A"): [-0.02]})), RuntimeError,
         "Singular matrix in y_to_s_matrix at frequency index 0: (I + Zr*Y) is not invertible."),
        (lambda: ext.s_to_y_matrix(ext.SMatrix([1.0], {("P@0", "P@1"): [1]})), RuntimeError,
         "S matrix has multi-mode ports; cannot convert to Y matrix."),
        (lambda: ext.s_to_z_matrix(ext.SMatrix([], {})), RuntimeError, "S matrix has no ports."),
        (lambda: ext.y_to_s_matrix(ext.YMatrix([], {})), RuntimeError, "Y matrix has no terminals."),
        (lambda: ext.s_to_y_matrix(ext.YMatrix([], {})), TypeError, "'s_matrix' must be an SMatrix instance."),
        (lambda: ext.z_to_s_matrix(ext.YMatrix([], {})), TypeError, "'z_matrix' must be a ZMatrix instance."),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(message)


def test_port_mode_names_and_empty_frequencies():
    # A port entry without a port object takes its modes from the element keys (0 to 3 here).
    s = ext.SMatrix([], {("P@3", "P@0"): []})
    with pytest.raises(RuntimeError, match="multi-mode"):
        ext.s_to_z_matrix(s)
    z = ext.ZMatrix([], {}, {"a": None, "b": None})
    s = ext.z_to_s_matrix(z)
    assert list(s.ports) == ["a", "b"] and len(s.elements) == 4 and all(v.size == 0 for v in s.elements.values())
    # A terminal that no element names still gets its row and column.
    s = ext.z_to_s_matrix(ext.ZMatrix([1.0], {("a", "a"): [50]}, {"b": None}))
    assert len(s.elements) == 4 and s["b@0", "b@0"][0] == pytest.approx(-1)


def skrf_module():
    np.complex = complex  # scikit-rf 0.15 still names the removed alias
    return pytest.importorskip("skrf")


@pytest.mark.parametrize("z0", [50.0, 75.0])
def test_agrees_with_scikit_rf(z0):
    skrf = skrf_module()
    names = ["p1", "p2", "p3", "p4"]
    dense = random_dense(11, 6, 4, 0.25)
    s = s_from_dense(np.linspace(1e9, 6e9, 6), dense, names)
    np.testing.assert_allclose(dense_of_terminal(ext.s_to_z_matrix(s, z0), names), skrf.s2z(dense, z0), rtol=1e-10)
    np.testing.assert_allclose(dense_of_terminal(ext.s_to_y_matrix(s, z0), names), skrf.s2y(dense, z0), rtol=1e-10)
    z = skrf.s2z(dense, z0)
    zm = ext.ZMatrix(np.linspace(1e9, 6e9, 6), {(names[r], names[c]): z[:, r, c] for r in range(4) for c in range(4)})
    np.testing.assert_allclose(dense_of_s(ext.z_to_s_matrix(zm, z0), names), skrf.z2s(z, z0), rtol=1e-9, atol=1e-12)
