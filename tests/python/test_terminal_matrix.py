"""The Python types YMatrix, ZMatrix and MNAMatrix: construction, views, comparison, copies,
symmetrisation and inversion."""
import copy

import numpy as np
import pytest

from quarvane import extension as ext

KINDS = [(ext.YMatrix, "YMatrix", "Y matrix"), (ext.ZMatrix, "ZMatrix", "Z matrix"), (ext.MNAMatrix, "MNAMatrix", "MNA matrix")]


@pytest.mark.parametrize("cls, name, word", KINDS)
def test_text_forms_and_construction(cls, name, word):
    m = cls([], {})
    assert repr(m) == f"{name}(frequencies=[], elements={{}}, terminals={{}})" and str(m) == f"{word} with 0 terminals"
    m = cls([1e9, 2e9], {("in", "in"): [0.01, 0.01], ("in", "out"): [-0.01, -0.01]})
    assert repr(m) == (
        f"{name}(frequencies=[1e+09, 2e+09], elements={{('in', 'in'): [0.01+0j, 0.01+0j], "
        "('in', 'out'): [-0.01+0j, -0.01+0j]}, terminals={'in': None, 'out': None})"
    )
    assert str(cls([1.0], {("a", "a"): [1]})) == f"{word} with 1 terminals"
    with pytest.raises(ValueError, match=rf"{name} elements\['a', 'b'\] has length 3, but 'frequencies' has length 2"):
        cls([1e9, 2e9], {("a", "b"): [1, 2, 3]})


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([1.0], {}, [1]), TypeError, "Argument 'terminals' must be a mapping of terminal names to terminal instances."),
        (([1.0], {}, {1: None}), TypeError, "Keys in 'terminals' must be strings."),
        (([1.0], {}, {"a": 1}), TypeError, r"'terminals\[a\]' must be a Terminal instance or None."),
        (([1.0], []), TypeError, "Argument 'elements' must be a mapping of terminal tuples to value arrays."),
        (([1.0], {("a", "b", "c"): [1]}), TypeError, "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
        (([1.0], {"a": [1]}), TypeError, "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
    ],
)
def test_construction_errors(args, error, message):
    with pytest.raises(error, match=message):
        ext.YMatrix(*args)


def test_subscript_and_views():
    y = ext.YMatrix([1e9, 2e9], {("a", "b"): [1, 2j]})
    assert list(y.terminals.items()) == [("a", None), ("b", None)]
    assert y["b", "a"].tolist() == [0, 0] and y["a", "a"].tolist() == [0, 0] and y["ab"].tolist() == [1, 2j]
    for key, name in [(("a", "c"), "c"), (("c", "d"), "c")]:
        with pytest.raises(KeyError, match=f"'{name}' is not a valid terminal name."):
            y[key]
    y.elements[("a", "b")][0] = 9
    assert y["a", "b"][0] == 1
    assert np.array_equal(y.wavelengths, 2.99792458e14 / np.array([1e9, 2e9]))


def test_terminals_are_shared_and_compared_by_content():
    r = ext.Rectangle(center=(0, 0), size=(1, 1))
    t = ext.Terminal((1, 0), r)
    z = ext.ZMatrix([1.0], {("a", "a"): [2]}, {"a": t, "spare": None})
    assert z.terminals["a"] is t and str(z) == "Z matrix with 2 terminals"
    assert copy.deepcopy(z).terminals["a"] is t
    other = ext.ZMatrix([1.0], {("a", "a"): [2]}, {"a": ext.Terminal((1, 0), r), "spare": None})
    assert other == z
    assert ext.ZMatrix([1.0], {("a", "a"): [2]}, {"spare": None}) != z  # a Terminal against an empty entry


def test_comparison_rules():
    args = ([1.0], {("a", "b"): [1]})
    y, z = ext.YMatrix(*args), ext.ZMatrix(*args)
    assert y != z and y == ext.YMatrix(*args) and y == y.copy()
    with pytest.raises(TypeError):
        y < y
    with pytest.raises(TypeError):
        hash(y)
    n = ext.YMatrix([float("nan")], {})
    assert n == n and n != n.copy()


def test_force_symmetric():
    m = ext.MNAMatrix([1.0], {("a", "b"): [1 + 1j], ("b", "a"): [3], ("a", "c"): [5], ("a", "a"): [7]})
    c = m.copy()
    assert m.force_symmetric() is m
    assert m["a", "b"] == m["b", "a"] == 2 + 0.5j and m["c", "a"] == 5 and m["a", "a"] == 7
    assert c["b", "a"] == 3  # the copy keeps its own values


def test_inversion_round_trip_and_layout():
    rng = np.random.default_rng(3)
    names = ["B", "a", "a1"]  # byte order: B, a, a1
    f = [1e9, 2e9]
    dense = rng.normal(size=(2, 3, 3)) + 1j * rng.normal(size=(2, 3, 3))
    y = ext.YMatrix(f, {(names[r], names[c]): dense[:, r, c] for r in range(3) for c in range(3)})
    z = y.to_z_matrix()
    assert isinstance(z, ext.ZMatrix) and list(z.terminals) == ["B", "a", "a1"]
    for i in range(2):
        inverse = np.linalg.inv(dense[i])
        got = np.array([[z[names[r], names[c]][i] for c in range(3)] for r in range(3)])
        np.testing.assert_allclose(got, inverse, rtol=1e-12)
    back = ext.z_to_y_matrix(z)
    for key, values in y.elements.items():
        np.testing.assert_allclose(back[key], values, rtol=1e-12)
    sparse = ext.ZMatrix([1.0], {("a", "a"): [2], ("b", "b"): [4]}).to_y_matrix()
    assert len(sparse.elements) == 4 and sparse["a", "b"] == 0 and sparse["b", "b"] == 0.25


@pytest.mark.parametrize(
    "matrix, message",
    [
        (ext.YMatrix([], {}), "Y matrix has no terminals."),
        (ext.YMatrix([1.0], {("a", "a"): [0]}), "Y matrix is singular at frequency index 0."),
        (ext.YMatrix([1.0], {("a", "a"): [1]}, {"b": None}), "Y matrix is singular at frequency index 0."),
        (ext.YMatrix([1.0, 2.0, 3.0], {("a", "a"): [1, 2, 0]}), "Y matrix is singular at frequency index 2."),
        (ext.YMatrix([1.0], {("a", "a"): [float("nan")]}), "Y matrix is singular at frequency index 0."),
    ],
)
def test_inversion_failures(matrix, message):
    with pytest.raises(RuntimeError, match=message):
        matrix.to_z_matrix()
    with pytest.raises(RuntimeError, match=message):
        ext.y_to_z_matrix(matrix)


def test_inversion_without_frequencies_keeps_terminals():
    z = ext.YMatrix([], {}, {"a": None, "b": None}).to_z_matrix()
    assert list(z.terminals) == ["a", "b"] and z.elements == {} and z.frequencies.size == 0
    with pytest.raises(RuntimeError, match="Z matrix has no terminals."):
        ext.ZMatrix([], {}).to_y_matrix()
    with pytest.raises(TypeError, match="'y_matrix' must be a YMatrix instance."):
        ext.y_to_z_matrix(ext.ZMatrix([], {}))
