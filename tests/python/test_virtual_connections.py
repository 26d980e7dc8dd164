"""Virtual connections of a component: by reference, by instance, listings and checks."""
import warnings

import pytest

import quarvane as qv


def _technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


TECH = _technology()


@pytest.fixture(scope="module")
def spec():
    return qv.PortSpec("strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])


@pytest.fixture
def parts(spec):
    """A cell with ports a and b, placed by A (2 x 1) and then by C."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cell = qv.Component("cell", TECH)
        cell.add_port(qv.Port((0, 0), 0, spec), "a")
        cell.add_port(qv.Port((10, 0), 180, spec), "b")
        top = qv.Component("top", TECH)
    a = top.add_reference(qv.Reference(cell, columns=2, spacing=(20, 0)))
    c = top.add_reference(qv.Reference(cell, (0, 50)))
    return top, cell, a, c


def test_add_by_reference_lists_and_returns_self(parts):
    top, cell, a, c = parts
    assert top.add_virtual_connection(a, "b", c, "a", 1) is top
    assert top.add_virtual_connection(reference0=c, port_name0="b", reference1=a, port_name1="a") is top
    assert top.virtual_connections == [((a, "b", 1), (c, "a", 0)), ((c, "b", 0), (a, "a", 0))]
    first = top.virtual_connections[0][0][0]
    assert first is a
    assert top.virtual_connections_by_instance == [((1, "b"), (2, "a")), ((2, "b"), (0, "a"))]
    assert top.invalid_virtual_connections() == []


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1, "a", None, "b"), TypeError, "Argument 'reference0' is not a 'Reference' instance."),
        (("ref", "a", 3, "b"), TypeError, "Argument 'reference1' is not a 'Reference' instance."),
        (("ref", "a", "ref", "b", -1), ValueError, "Argument 'repetition_index0' may not be negative."),
        (("ref", "a", "ref", "b", 0, -2), ValueError, "Argument 'repetition_index1' may not be negative."),
    ],
)
def test_add_argument_errors(parts, args, error, message):
    top, cell, a, c = parts
    args = tuple(a if x == "ref" else x for x in args)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        top.add_virtual_connection(*args)
    assert top.virtual_connections == []


def test_outside_reference_is_stored_but_invalid(parts):
    top, cell, a, c = parts
    stray = qv.Reference(cell)
    top.add_virtual_connection(stray, "a", c, "a")
    top.add_virtual_connection(a, "a", c, "zz", 5)  # repetition 5 of a 1 x 1 reference
    top.add_virtual_connection(a, "a", c, "b")
    assert len(top.virtual_connections) == 3
    assert top.virtual_connections_by_instance == [((0, "a"), (2, "b"))]
    invalid = top.invalid_virtual_connections()
    assert invalid == top.virtual_connections[:2]
    assert invalid[0][0][0] is stray


def test_by_instance_add_remove_and_warning(parts):
    top, cell, a, c = parts
    with pytest.warns(RuntimeWarning, match="Virtual connection between instances 0 and 3 is invalid for component "
                                            "with 3 valid instances."):
        assert top.add_virtual_connection_by_instance(0, "a", 3, "b") is top
    assert top.virtual_connections == []
    top.add_virtual_connection_by_instance(0, "a", 2, "b")
    top.add_virtual_connection_by_instance(0, "a", 2, "b")
    top.add_virtual_connection_by_instance(2, "a", 0, "a")
    top.add_virtual_connection_by_instance(1, "b", 2, "a")
    assert top.virtual_connections[0] == ((a, "a", 0), (c, "b", 0))
    assert top.remove_virtual_connection_by_instance(5, "a") is False
    assert top.remove_virtual_connection_by_instance(0, "a") is True
    assert top.virtual_connections == [((a, "b", 1), (c, "a", 0))]
    # Removal by reference goes by identity.
    assert top.remove_virtual_connection(qv.Reference(cell, (0, 50)), "a") is False
    assert top.remove_virtual_connection(c, "a") is True
    assert top.virtual_connections == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.add_virtual_connection_by_instance(-1, "a", 0, "b"), "Argument 'instance_index0' may not be negative."),
        (lambda t: t.add_virtual_connection_by_instance(0, "a", -1, "b"), "Argument 'instance_index1' may not be negative."),
        (lambda t: t.remove_virtual_connection_by_instance(-1, "a"), "Argument 'instance_index' may not be negative."),
        (lambda t: t.remove_virtual_connection(t.references[0], "a", -1), "Argument 'repetition_index' may not be negative."),
    ],
)
def test_negative_indices(parts, call, message):
    with pytest.raises(ValueError, match=message):
        call(parts[0])


def test_remove_refuses_non_reference(parts):
    with pytest.raises(TypeError, match="Argument 'reference' is not a 'Reference' instance."):
        parts[0].remove_virtual_connection(parts[1], "a")


def test_mode_mismatch_is_invalid_but_listed(parts, spec):
    top, cell, a, c = parts
    two = qv.PortSpec("two", 2, (-1, 1), num_modes=2, path_profiles=[(0.5, 0, (1, 0))])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        odd = qv.Component("odd", TECH)
    odd.add_port(qv.Port((0, 0), 0, two), "p")
    o = top.add_reference(qv.Reference(odd, (0, 100)))
    top.add_virtual_connection(a, "a", o, "p")
    assert top.virtual_connections_by_instance == [((0, "a"), (3, "p"))]
    assert len(top.invalid_virtual_connections()) == 1
    with pytest.warns(RuntimeWarning, match=r"Virtual connection between reference #0 to 'cell' at port 'a' and "
                                            r"reference to 'odd' at port 'p' ignored \(ports with different numbers "
                                            r"of modes\)\."):
        assert top.get_netlist(suppress_warnings=True)["virtual connections"] == []


def test_instance_maps(parts):
    top, cell, a, c = parts
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        empty = qv.Component("empty", TECH)
    top.add_reference(qv.Reference(cell, (0, 80), columns=2, rows=3))
    mapping, instances = top.get_instance_maps()
    assert instances[:3] == [(0, 0), (0, 1), (1, 0)]
    assert instances[3:] == [(2, i) for i in range(6)]
    assert mapping == {key: i for i, key in enumerate(instances)}
    assert empty.get_instance_maps() == ({}, [])
