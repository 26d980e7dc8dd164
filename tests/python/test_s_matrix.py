"""The Python type SMatrix: construction, indexing, views, comparison, copies and in-place operations."""
import copy
import math

import numpy as np
import pytest

from quarvane import extension as ext


def two_port():
    return ext.SMatrix([1e9], {("P0@0", "P1@0"): [1j]})


def test_empty_and_minimal_matrices():
    s = ext.SMatrix([], {})
    assert str(s) == "S matrix with 0 ports"
    assert repr(s) == "SMatrix(frequencies=[], elements={}, ports={})"
    assert s.frequencies.shape == (0,) and s.elements == {} and s.ports == {}
    s = two_port()
    assert list(s.ports) == ["P0", "P1"] and list(s.ports.values()) == [None, None]
    assert repr(s) == "SMatrix(frequencies=[1e+09], elements={('P0@0', 'P1@0'): [1j]}, ports={'P0': None, 'P1': None})"


@pytest.mark.parametrize(
    "key, expected",
    [(("P0@0", "P1@0"), 1j), (("P1@0", "P0@0"), 0j), (["P0@0", "P1@0"], 1j), (("P0@5", "P1@0"), 0j)],
)
def test_subscription_gives_values_or_zeros_between_known_ports(key, expected):
    value = two_port()[key]
    assert value.dtype == np.complex128 and value.tolist() == [expected]


def test_subscription_errors():
    s = two_port()
    with pytest.raises(KeyError, match="'P2' is not a valid port name."):
        s["P0@0", "P2@0"]
    with pytest.raises(KeyError, match="'Q' is not a valid port name."):
        s["Q@0", "R@0"]
    for key in ["abc", ("a", "b", "c"), ("a", 1), 5]:
        with pytest.raises(TypeError, match="Keys in 'elements' must be sequences of 2 strings: input, output."):
            s[key]
    # A two-character text is read as two one-character names.
    t = ext.SMatrix([1.0], {("a", "b"): [2.0]})
    assert t["ab"].tolist() == [2.0]


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([1.0], {("A@0", "B@0"): [1, 2]}), ValueError,
         r"elements\['A@0', 'B@0'\] has length 2, but 'frequencies' has length 1: same size expected."),
        (([1.0], {("A@0", "B@0"): None}), TypeError, r"'elements\['A@0', 'B@0'\]' cannot be 'None'."),
        (([1.0], {("A@0", "B@0"): 3}), TypeError, r"'elements\['A@0', 'B@0'\]' must be a sequence of numbers."),
        (([1.0], [1]), TypeError, "Argument 'elements' must be a mapping of port tuples to value arrays."),
        (([1.0], {}, [1]), TypeError, "Argument 'ports' must be a mapping of port names to port instances."),
        (([1.0], {}, {1: None}), TypeError, "Keys in 'ports' must be strings."),
        (([1.0], {}, {"A": 3}), TypeError, r"'ports\[A\]' must be a port instance or None."),
        ((None, {}), TypeError, "'frequencies' cannot be 'None'."),
        (([1j], {}), RuntimeError, r"Expected real values. 'frequencies\[0\]' is complex."),
    ],
)
def test_construction_errors(args, error, message):
    with pytest.raises(error, match=message):
        ext.SMatrix(*args)


def test_failed_reinitialisation_keeps_the_previous_matrix():
    s = two_port()
    with pytest.raises(ValueError):
        s.__init__([1.0, 2.0], {("A@0", "B@0"): [1]})
    assert list(s.ports) == ["P0", "P1"]


def test_views_are_copies():
    s = ext.SMatrix([1e14, 2e14], {("P0@0", "P1@0"): [1, 2j]})
    assert np.allclose(s.wavelengths, 2.99792458e14 / np.array([1e14, 2e14]), rtol=0, atol=0)
    s.frequencies[0] = 5
    s.elements[("P0@0", "P1@0")][0] = 7
    assert s.frequencies[0] == 1e14 and s["P0@0", "P1@0"][0] == 1
    assert math.isinf(ext.SMatrix([0.0], {}).wavelengths[0])


def test_ports_are_the_live_objects():
    planar = ext.Port((0, 0), 0, ext.basic_technology().ports["Strip"])
    beam = ext.GaussianPort((0, 0, 0), (1, 0, 0), 2)
    s = ext.SMatrix([1.0], {("A@0", "B@0"): [1]}, {"A": planar, "G": beam, "N": None})
    assert list(s.ports) == ["A", "B", "G", "N"]
    assert s.ports["A"] is planar and s.ports["G"] is beam and s.ports["B"] is None
    # Shared, not copied: a change of the port object is seen by the S matrix and its copies.
    copy_of = s.copy()
    planar.center = (5, 0)
    assert copy_of == s and copy_of.ports["A"] is planar
    assert "Port(" in repr(s) and "GaussianPort(" in repr(s)


def test_equality_is_exact_and_copies_are_independent():
    s = ext.SMatrix([1.0, 2.0], {("a@0", "b@0"): [1, 2]})
    c = s.copy()
    assert c == s and c is not s and c._id != s._id
    assert copy.copy(s) == s and copy.deepcopy(s) == s
    assert s != ext.SMatrix([1.0, 2.0], {("a@0", "b@0"): [1, 2 + 1e-15]})
    assert (s == 1) is False and (s != 1) is True
    with pytest.raises(TypeError):
        s < c
    with pytest.raises(TypeError):
        hash(s)
    n = ext.SMatrix([1.0], {("a@0", "b@0"): [float("nan")]})
    assert n == n and n != n.copy()
    c.properties = s.properties
    assert c == s


def test_force_symmetric_and_time_delay_work_in_place():
    s = ext.SMatrix([0.25], {("a@0", "b@0"): [1], ("b@0", "a@0"): [3], ("a@0", "c@0"): [1j], ("a@0", "a@0"): [5]})
    assert s.force_symmetric() is s
    e = s.elements
    assert e[("a@0", "b@0")] == e[("b@0", "a@0")] == 2 and e[("c@0", "a@0")] == 1j and e[("a@0", "a@0")] == 5
    assert s.apply_time_delay(0.0) is s and s["a@0", "b@0"][0] == 2
    s.apply_time_delay(delay=1.0)  # a quarter turn at 0.25 Hz
    assert s["a@0", "b@0"][0] == pytest.approx(2j)


def test_reading_properties_attaches_a_bag():
    s = two_port()
    assert s.properties is s.properties
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        s.properties = 3
    s._id = "{0123456789ABCDEF0123456789ABCDEF}"
    assert s._id == "01234567-89ab-cdef-0123-456789abcdef"
    with pytest.raises(RuntimeError, match="invalid uuid string"):
        s._id = "0123"
