"""The Python type Reference: construction, placement arithmetic, repetitions, placed ports
and terminals, connect and copies."""
import copy
import struct
import warnings

import numpy as np
import pytest

import quarvane as qv
from quarvane import extension as ext


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


@pytest.fixture
def cell(tech):
    c = qv.Component("cell", tech)
    c.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    return c


def strip():
    return qv.PortSpec("Strip", 2.25, (-1, 1), path_profiles=[(0.5, 0, (2, 0)), (2.5, 0, (1, 0))])


def asymmetric():
    return qv.PortSpec("off", 2, (-1, 1), path_profiles=[(0.5, 0.3, (1, 0))])


def test_defaults(cell):
    r = qv.Reference(cell)
    assert r.component is cell and r.component_name == "cell"
    assert r.origin.tolist() == [0, 0] and r.rotation == 0 and r.scaling == 1 and r.x_reflection is False
    assert (r.columns, r.rows) == (1, 1) and r.spacing.tolist() == [0, 0]
    assert str(r) == 'Reference to "cell" at (0, 0)'


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(component=5), TypeError, "Argument 'component' must be a Component instance."),
        (dict(columns=-1), ValueError, "Number of columns and rows may not be negative."),
        (dict(model_updates=None), TypeError, "Value assigned to 'model_updates' must be a dictionary."),
        (dict(origin=(1, 2, 3)), TypeError, "'origin' must be a sequence of 2 numbers."),
    ],
)
def test_constructor_errors(cell, kwargs, error, message):
    args = {"component": cell, **kwargs}
    with pytest.raises(error, match=message):
        qv.Reference(**args)


def test_text_forms_show_grid_when_not_single(cell):
    r = qv.Reference(cell, (1, 2), columns=2, rows=3, spacing=(10, 20))
    assert str(r) == 'Reference to "cell" at (1, 2) in a 2x3 repetition'
    assert repr(r) == ('Reference(component="cell", origin=(1, 2), rotation=0, scaling=1, x_reflection=False, '
                       'repetition=Repetition(columns=2, rows=3, spacing=(10, 20)))')
    assert "repetition" in str(qv.Reference(cell, columns=0))


def test_setters(cell):
    r = qv.Reference(cell, columns=0)
    with pytest.raises(ValueError, match="Value outside range."):
        r.rows = -1
    with pytest.raises(ValueError, match="Value outside range."):
        r.columns = 2**32
    r.columns = 2**32 - 1
    assert r.columns == 2**32 - 1 and r.rows == 1
    with pytest.raises(TypeError, match="'origin' cannot be 'None'."):
        r.origin = None
    with pytest.raises(TypeError):
        r.rotation = "a"
    assert r.rotation == 0 and r.origin.tolist() == [0, 0]
    with pytest.raises(TypeError, match="Argument 'component' must be a Component instance."):
        r.component = 3
    with pytest.raises(Exception):
        del r.component
    assert r.component is cell


@pytest.mark.parametrize(
    "call, origin, rotation, scaling, reflected",
    [
        (lambda r: r.rotate(90), (-1e-5, 3e-5), 90, 1, False),
        (lambda r: r.rotate(90).rotate(270), (3e-5, 1e-5), 360, 1, False),
        (lambda r: r.transform(rotation=90, scaling=2), (-2e-5, 6e-5), 90, 2, False),
        (lambda r: r.transform(x_reflection=True, rotation=10), None, -20, 1, True),
        (lambda r: r.mirror(), (3e-5, -1e-5), -30, 1, True),
        (lambda r: r.scale(3, center=(1e-5, 1e-5)), (7e-5, 1e-5), 30, 3, False),
    ],
)
def test_placement(cell, call, origin, rotation, scaling, reflected):
    r = qv.Reference(cell, (3e-5, 1e-5), rotation=30 if rotation not in (90, 360) else 0)
    assert call(r) is r
    if origin is not None:
        assert np.allclose(r.origin, origin, rtol=0, atol=1e-12)
    assert r.rotation == rotation and r.scaling == scaling and r.x_reflection is reflected


def test_equality_rules(cell, tech):
    assert qv.Reference(cell, rotation=10) == qv.Reference(cell, rotation=-350)
    assert qv.Reference(cell, scaling=1) != qv.Reference(cell, scaling=1 + 1e-15)
    twin = cell.copy()
    assert qv.Reference(cell, (1, 1)) == qv.Reference(twin, (1, 1))
    parent = qv.Component("p", tech)
    added = parent.add_reference(cell)
    # A reference made by add_reference carries no update dictionaries.
    assert added != qv.Reference(cell)
    assert qv.Reference(cell) != 1
    with pytest.raises(TypeError):
        hash(added)


def test_get_repetition_order_and_errors(cell):
    r = qv.Reference(cell, (1, 1), columns=2, rows=3, spacing=(10, 20))
    singles = r.get_repetition()
    assert np.allclose([s.origin for s in singles], [[1, 1], [11, 1], [1, 21], [11, 21], [1, 41], [11, 41]])
    assert all((s.columns, s.rows) == (1, 1) and s.component is cell for s in singles)
    assert np.allclose(r.get_repetition(5).origin, [11, 41])
    with pytest.raises(RuntimeError, match="Index larger than the maximum repetition index"):
        r.get_repetition(6)
    assert qv.Reference(cell, columns=0).get_repetition() == []


@pytest.mark.parametrize(
    "entries, expected",
    [
        ([("w", 1), (("w", 2), 3)], [1, 1, 3, 1]),
        ([(("w", 2), 3), ("w", 1)], [1, 1, 1, 1]),
        ([("w", 1), (("w", True), 5), (("w", -1), 7)], [1, 5, 1, 1]),
    ],
)
def test_repetition_update_selection(cell, entries, expected):
    r = qv.Reference(cell, columns=2, rows=2, component_updates=dict(entries))
    assert [s.component_updates["w"] for s in r.get_repetition()] == expected


def test_invalid_update_key_warns(cell):
    r = qv.Reference(cell, component_updates={(1, "w"): 1, "v": 2})
    with pytest.warns(UserWarning, match="Invalid key for reference updates"):
        single = r.get_repetition(0)
    assert single.component_updates == {"v": 2}


def test_placed_ports_per_repetition(cell):
    cell.add_port(qv.Port((0, 0), 0, strip()), "in")
    cell.add_terminal(qv.Terminal((1, 0), qv.Rectangle((0, 0), (1, 1))), "t")
    r = qv.Reference(cell, (5, 0), rotation=90, columns=2, spacing=(10, 0))
    ports = r.get_ports("in")
    assert np.allclose([p.center for p in ports], [[5, 0], [15, 0]])
    assert all(p.input_direction % 360 == 90 for p in ports)
    assert ports[0] is not cell.ports["in"] and cell.ports["in"].center.tolist() == [0, 0]
    assert set(r.get_ports()) == {"in"} and r.get_ports("missing") == []
    terminals = r.get_terminals()["t"]
    assert len(terminals) == 2 and np.allclose(terminals[1].structure.bounds()[0], [14, 0])
    assert qv.Reference(cell, columns=0).get_ports() == {}


@pytest.mark.parametrize("port_direction, target_direction, turn", [(0, 0, 180), (90, 0, 90), (270, 0, -90)])
def test_connect_turns(cell, port_direction, target_direction, turn):
    cell.add_port(qv.Port((1, 0), port_direction, strip()), "p")
    r = qv.Reference(cell)
    target = qv.Port((20, 30), target_direction, strip(), inverted=True)
    assert r.connect("p", target) is r
    assert r.rotation == turn
    placed = r.get_ports("p")[0]
    assert np.allclose(placed.center, [20, 30], atol=1e-9)


def test_connect_mirrors_asymmetric_spec(cell):
    cell.add_port(qv.Port((0, 0), 0, asymmetric()), "p")
    r = qv.Reference(cell)
    r.connect("p", qv.Port((0, 0), 0, asymmetric()))
    assert r.x_reflection is True


def test_connect_through_a_repetition(cell):
    cell.add_port(qv.Port((0, 0), 0, strip()), "p")
    r = qv.Reference(cell, columns=2, rows=2, spacing=(10, 10))
    r.connect("p", qv.Port((100, 100), 270, strip(), inverted=True), 3)
    placed = r.get_ports("p")
    assert np.allclose(placed[3].center, [100, 100], atol=1e-9)
    assert np.allclose(placed[0].center, [90, 90], atol=1e-9)


@pytest.mark.parametrize(
    "name, index, message",
    [
        ("p", 4, "Index larger than the number of repetitions in this reference."),
        ("p", -1, "Index larger than the number of repetitions in this reference."),
        ("missing", 0, r"Port not found in this reference's component \(3D ports not included\)."),
    ],
)
def test_connect_errors(cell, name, index, message):
    cell.add_port(qv.Port((0, 0), 0, strip()), "p")
    r = qv.Reference(cell, columns=2, rows=2)
    with pytest.raises(RuntimeError, match=message):
        r.connect(name, qv.Port((0, 0), 0, strip()), index)
    assert r.origin.tolist() == [0, 0] and r.rotation == 0
    with pytest.raises(TypeError, match="'to_port' must be an instance of Port"):
        r.connect("p", 5)


def test_connect_warns_on_mixed_classifications(cell, tech):
    cell.add_port(qv.Port((0, 0), 0, strip()), "p")
    r = qv.Reference(cell)
    with pytest.warns(RuntimeWarning, match="Incompatible connection between an electrical with an optical port."):
        r.connect("p", qv.Port((0, 0), 180, tech.ports["CPW"]))


def test_copies(cell):
    r = qv.Reference(cell, (1, 2), columns=2, component_updates={"a": [1]})
    shallow = copy.copy(r)
    assert shallow == r and shallow is not r and shallow._id != r._id and shallow.component is cell
    deep = copy.deepcopy(r)
    assert deep == r and deep.component is not cell and deep.component == cell
    assert deep.component_updates["a"] is not r.component_updates["a"]
    with pytest.raises(TypeError, match="Deepcopy memo must be a dictionary."):
        r.__deepcopy__([])


def test_deep_copy_failure_in_update_dictionaries(cell):
    class Stubborn:
        def __deepcopy__(self, memo):
            raise ValueError("no copies")

    r = qv.Reference(cell, model_updates={"x": Stubborn()})
    with pytest.raises(ValueError, match="no copies"):
        copy.deepcopy(r)


def test_absurd_grids_are_refused_before_expansion(cell):
    cell.add_port(qv.Port((0, 0), 0, strip()), "p")
    cell.add_terminal(qv.Terminal((1, 0), qv.Rectangle((0, 0), (1, 1))), "t")
    r = qv.Reference(cell, columns=2**31 - 1, rows=2**31 - 1)
    message = "Repetition of 4611686014132420609 copies is too large to expand"
    for call in (r.get_repetition, r.get_ports, r.get_terminals, lambda: r.connect("p", qv.Port((0, 0), 0, strip()))):
        with pytest.raises(RuntimeError, match=message):
            call()
    # One copy of the grid is still fine.
    assert r.get_repetition(7).origin.tolist() == [0, 0]


NON_FINITE = [float("nan"), float("inf"), -float("inf")]


def port_spec():
    return qv.PortSpec("Strip", 2.25, (-1, 1), path_profiles=[(0.5, 0, (2, 0))])


# (what is made, the attribute that gets the value): a NaN or an infinity is refused where it is
# set, before any bounds, flattening or writer could meet it.
TRANSFORM_VALUES = [
    (lambda c, v: qv.Reference(c, rotation=v), "rotation"),
    (lambda c, v: qv.Reference(c, scaling=v), "scaling"),
    (lambda c, v: setattr(qv.Reference(c), "rotation", v), "rotation"),
    (lambda c, v: setattr(qv.Reference(c), "scaling", v), "scaling"),
    (lambda c, v: qv.Label("t", rotation=v), "rotation"),
    (lambda c, v: qv.Label("t", scaling=v), "scaling"),
    (lambda c, v: setattr(qv.Label("t"), "rotation", v), "rotation"),
    (lambda c, v: setattr(qv.Label("t"), "scaling", v), "scaling"),
    (lambda c, v: qv.Reference(c).rotate(v), "rotation"),
    (lambda c, v: qv.Reference(c).scale(v), "scaling"),
    (lambda c, v: qv.Reference(c).transform(rotation=v), "rotation"),
    (lambda c, v: qv.Label("t").rotate(v), "rotation"),
    (lambda c, v: qv.Label("t").transform(scaling=v), "scaling"),
    (lambda c, v: qv.Port((0, 0), v, port_spec()), "input_direction"),
    (lambda c, v: setattr(qv.Port((0, 0), 0, port_spec()), "input_direction", v), "input_direction"),
]


@pytest.mark.parametrize("make, name", TRANSFORM_VALUES)
@pytest.mark.parametrize("value", NON_FINITE)
def test_non_finite_transforms_are_refused_where_they_are_set(cell, make, name, value):
    with pytest.raises(ValueError, match="^'%s' must be a finite number.$" % name):
        make(cell, value)


def test_a_refused_value_leaves_the_placement_as_it_was(cell):
    r = qv.Reference(cell, rotation=30, scaling=2)
    before = r.bounds()
    for name in ("rotation", "scaling"):
        with pytest.raises(ValueError):
            setattr(r, name, float("nan"))
    assert (r.rotation, r.scaling) == (30, 2)
    assert np.array_equal(r.bounds(), before)


def stored_with_a_non_finite_value(item, fmt, tmp_path, tech, value=float("nan")):
    """Stores `item` (whose rotation, direction or polarization angle is 30.1 degrees) and replaces
    that double by `value` in the bytes, as a damaged or hostile file would carry it. A native file
    holds it in a component."""
    if fmt == "native":
        holder = qv.Component("holder", tech)
        if isinstance(item, qv.Reference):
            holder.add(item)
        elif isinstance(item, qv.Label):
            holder.add((1, 0), item)
        else:
            holder.add_port(item, "P")
        path = tmp_path / "item.qlf"
        qv.write_qlf(path, holder)
        data = path.read_bytes()
        old, new = struct.pack("<d", 30.1), struct.pack("<d", value)
    else:
        data = ext._export(item, use_json=False)[1]
        old, new = struct.pack(">d", 30.1), struct.pack(">d", value)
    assert data.count(old) == 1
    return data.replace(old, new)


@pytest.mark.parametrize("fmt", ["native", "msgpack"])
@pytest.mark.parametrize("kind", ["reference", "label"])
def test_stored_non_finite_transforms_are_refused(cell, tech, tmp_path, fmt, kind):
    item = qv.Reference(cell, rotation=30.1) if kind == "reference" else qv.Label("t", rotation=30.1)
    data = stored_with_a_non_finite_value(item, fmt, tmp_path, tech)
    message = "%s rotation or scaling is not finite." % kind
    with pytest.raises(RuntimeError, match=message):
        if fmt == "native":
            path = tmp_path / "bad.qlf"
            path.write_bytes(data)
            qv.load_qlf(path)
        else:
            ext._import(byte_repr=data, use_json=False)


STORED_PORTS = {
    "port input direction": lambda: qv.Port((0, 0), 30.1, port_spec()),
    "Gaussian port mode value": lambda: qv.GaussianPort((0, 0, 0), (1, 0, 0), 2, polarization_angle=30.1),
}


@pytest.mark.parametrize("fmt", ["native", "msgpack"])
@pytest.mark.parametrize("what", STORED_PORTS)
@pytest.mark.parametrize("value", NON_FINITE)
def test_stored_non_finite_port_values_are_refused(tech, tmp_path, fmt, what, value):
    """A stored NaN direction used to load and make the holder's bounds read -9.22e13."""
    data = stored_with_a_non_finite_value(STORED_PORTS[what](), fmt, tmp_path, tech, value)
    with pytest.raises(RuntimeError, match="%s is not finite." % what):
        if fmt == "native":
            path = tmp_path / "bad.qlf"
            path.write_bytes(data)
            qv.load_qlf(path)
        else:
            ext._import(byte_repr=data, use_json=False)
