"""The Python type PoleResidueMatrix: construction and its checks, attributes, comparison,
copies, evaluation, passivity and the stored forms."""
import copy

import numpy as np
import pytest

import quarvane as qv
from quarvane import extension as ext


def strip():
    return qv.PortSpec("Strip", 2.25, (-1, 1), path_profiles=[(0.5, 0, (2, 0))])


def simple(**kwargs):
    return qv.PoleResidueMatrix([-1 + 2j], {("P0@0", "P1@0"): [1 - 1j, 0]}, **kwargs)


def test_construction_and_attributes():
    m = qv.PoleResidueMatrix(
        [-1 + 2j, -2], {("P0@0", "P1@0"): [1, 2j, 0.5], ("P1@0", "P1@0"): [0, 0, 0]}, frequency_scaling=1.0
    )
    assert m.poles.dtype == np.complex128
    np.testing.assert_array_equal(m.poles, [-1 + 2j, -2])
    # The all-zero row is left out, its ports still named.
    assert list(m.residues) == [("P0@0", "P1@0")]
    np.testing.assert_array_equal(m.residues[("P0@0", "P1@0")], [1, 2j, 0.5])
    assert m.ports == {"P0": None, "P1": None}
    assert m.delays == {}
    assert m.frequency_scaling == 1.0
    assert simple().frequency_scaling == 2 * np.pi
    # Returned arrays are copies.
    m.poles[0] = 5
    assert m.poles[0] == -1 + 2j


def test_empty_matrix_and_text_forms():
    empty = qv.PoleResidueMatrix([], {})
    assert str(empty) == "Pole-residue matrix with 0 poles and 0 ports"
    assert repr(simple()) == (
        "PoleResidueMatrix(poles=[-1+2j], residues={('P0@0', 'P1@0'): [1-1j, 0j]}, frequency_scaling=6.28319, "
        "ports={'P0': None, 'P1': None}, delays={})"
    )
    assert str(simple()) == "Pole-residue matrix with 1 poles and 2 ports"


def test_ports_given_come_first_and_are_shared():
    port = qv.Port((0, 0), 0, strip())
    m = qv.PoleResidueMatrix([-1], {("P0@0", "P1@0"): [1, 0]}, ports={"P0": port})
    assert list(m.ports) == ["P0", "P1"]
    assert m.ports["P0"] is port and m.ports["P1"] is None
    assert copy.deepcopy(m).ports["P0"] is port
    assert copy.deepcopy(m)._id != m._id
    assert copy.copy(m) == m


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"ports": []}, TypeError, "Argument 'ports' must be a mapping of port names to port instances."),
        ({"ports": {1: None}}, TypeError, "Keys in 'ports' must be strings."),
        ({"ports": {"A": 3}}, TypeError, "'ports[A]' must be a port instance or None."),
        ({"delays": "x"}, TypeError, "Argument 'delays' must be a mapping of port tuples to values, or a single number."),
        ({"delays": -1.0}, ValueError, "Delays cannot be negative."),
        ({"delays": float("nan")}, ValueError, "Delays cannot be negative."),
        ({"delays": {("P0@0", "P1@0"): -1}}, ValueError, "Delays cannot be negative (negative value in 'delays['P0@0', 'P1@0']')."),
        ({"delays": {("P0@0", "P1@0"): "x"}}, RuntimeError, "Error parsing item 'delays['P0@0', 'P1@0']'."),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        simple(**kwargs)
    assert str(info.value) == message


def test_residue_errors():
    with pytest.raises(TypeError, match="Argument 'residues' must be a mapping"):
        qv.PoleResidueMatrix([], [])
    with pytest.raises(ValueError) as info:
        qv.PoleResidueMatrix([-1], {("A", "B"): [1, 2, 3]})
    assert str(info.value) == "residues['A', 'B'] has length 3, but 2 expected."
    with pytest.raises(TypeError):
        qv.PoleResidueMatrix([-1], {5: [1, 2]})
    with pytest.raises(TypeError, match="'poles' cannot be 'None'."):
        qv.PoleResidueMatrix(None, {})


def test_delays_forms():
    keys = {("A@0", "B@0"): [1, 0], ("B@0", "A@0"): [2, 0]}
    assert qv.PoleResidueMatrix([-1], keys, delays=0.0).delays == {("A@0", "B@0"): 0.0, ("B@0", "A@0"): 0.0}
    assert qv.PoleResidueMatrix([-1], keys, delays={}).delays == {}
    m = qv.PoleResidueMatrix([-1], keys, delays={("X", "Y"): 1e-12})
    assert m.delays == {("X", "Y"): 1e-12}


def test_equality():
    a = simple()
    assert a == simple(delays=1e-12)
    assert a == qv.PoleResidueMatrix([-1 + 2j], {("P0@0", "P1@0"): [1 - 1j, -0.0]})
    assert a != qv.PoleResidueMatrix([-1 + 2j], {("P0@0", "P1@0"): [1 - 1j, 1e-300]})
    nan = qv.PoleResidueMatrix([complex("nan")], {("A", "B"): [1, 0]})
    assert nan == nan
    assert nan != nan.copy()
    assert (a == 3) is False


def test_evaluation_and_rms_error():
    m = qv.PoleResidueMatrix([-1 + 2j], {("P0@0", "P1@0"): [0.5, 0.1]}, delays={("P0@0", "P1@0"): 1e-3})
    f = np.array([10.0, 20.0, 30.0])
    s = m(f)
    assert isinstance(s, qv.SMatrix)
    expected = (0.1 + 0.5 / (-2j * np.pi * f - (-1 + 2j))) * np.exp(2j * np.pi * f * 1e-3)
    np.testing.assert_allclose(s[("P0@0", "P1@0")], expected, rtol=1e-14)
    np.testing.assert_array_equal(m(10.0)[("P0@0", "P1@0")], m([10.0])[("P0@0", "P1@0")])
    np.testing.assert_array_equal(m(10)[("P0@0", "P1@0")], m([10.0])[("P0@0", "P1@0")])
    assert m.get_rms_error(s) == 0.0
    with pytest.raises(RuntimeError, match="Argument 'frequencies' cannot be empty."):
        m([])
    with pytest.raises(TypeError, match="Argument 's_matrix' must be an SMatrix instance."):
        m.get_rms_error([1, 2])


def test_passivity_and_enforcement():
    # 1 / (s + 1) with h = 1 reaches 1 at f = 0.
    lossy = qv.PoleResidueMatrix([-1], {("A", "A"): [0.5, 0]}, frequency_scaling=1.0)
    assert lossy.is_passive()
    resonant = qv.PoleResidueMatrix(
        [-0.1 - 5j, -0.1 + 5j], {("A", "A"): [0.2, 0.2, 0]}, frequency_scaling=1.0
    )
    assert not resonant.is_passive()
    f = np.linspace(0, 3, 100)
    assert resonant.enforce_passivity(f, real=True) is True
    assert resonant.is_passive()
    values = resonant(np.linspace(0, 3, 1000))[("A", "A")]
    assert np.abs(values).max() < 1
    r = resonant.residues[("A", "A")]
    assert r[1] == np.conj(r[0])
    with pytest.raises(RuntimeError, match="Argument 'frequencies' cannot be empty."):
        resonant.enforce_passivity([], max_iterations=0)
    with pytest.raises(ValueError, match="Argument 'max_iterations' must be positive."):
        resonant.enforce_passivity([1.0], max_iterations=0)
    nan = qv.PoleResidueMatrix([-1], {("A", "A"): [float("nan"), 0]})
    assert not nan.is_passive()


def test_enforcement_completes_the_residue_map():
    m = qv.PoleResidueMatrix([-1], {("A", "X"): [0.1, 0], ("B", "Y"): [0.1, 0]})
    m.enforce_passivity([1.0, 2.0])
    assert set(m.residues) == {("A", "X"), ("B", "X"), ("A", "Y"), ("B", "Y")}
    np.testing.assert_array_equal(m.residues[("B", "X")], [0, 0])


def test_properties_and_id():
    m = simple()
    m.properties = qv.Properties()
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        m.properties = 1
    with pytest.raises(RuntimeError, match="invalid uuid string"):
        m._id = "nope"
    m._id = "0123456789abcdef0123456789ABCDEF"
    assert m._id == "01234567-89ab-cdef-0123-456789abcdef"


@pytest.mark.parametrize("use_json", [True, False])
def test_object_store_round_trip(use_json):
    port = qv.Port((0, 0), 90, strip())
    ports = {"P0": port, "P1": qv.Port((5, 0), 180, strip())}
    m = qv.PoleResidueMatrix(
        [-1 + 2j, -3], {("P0@0", "P1@0"): [0.5, 0.1j, 0.2]}, ports=ports, delays={("P0@0", "P1@0"): 2e-12}
    )
    objects, data = ext._export(m, use_json=use_json)
    (back,), config = ext._import(byte_repr=data, use_json=use_json)
    assert back == m
    assert back.delays == m.delays
    assert back.ports["P0"] == port and back.ports["P0"] is not port
    # A port known only by name comes back as a planar entry: same listing, other map.
    named = qv.PoleResidueMatrix([-1], {("A", "B"): [1, 0]})
    (back,), config = ext._import(byte_repr=ext._export(named, use_json=use_json)[1], use_json=use_json)
    assert back.ports == named.ports
    assert back == named


def test_native_file_round_trip(tmp_path):
    port = qv.Port((0, 0), 90, strip())
    a = qv.PoleResidueMatrix([-1 + 2j], {("P0@0", "P1@0"): [0.5, 0.1]}, ports={"P0": port})
    b = a.copy()
    path = tmp_path / "m.qlf"
    qv.write_qlf(path, a, b)
    objects = qv.load_full_qlf(path)
    assert len(objects) == 2 and all(isinstance(o, qv.PoleResidueMatrix) for o in objects)
    assert objects[0] == a and objects[1] == b
    assert objects[0].ports["P0"] is objects[1].ports["P0"]
