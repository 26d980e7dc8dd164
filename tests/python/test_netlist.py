"""Netlists of components: the dictionary, its keys and tuple forms, and its warnings."""
import subprocess
import sys
import warnings

import pytest

import quarvane as qv


def _technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


TECH = _technology()

SCRIPT = r'''
import warnings
import quarvane as qv
warnings.simplefilter("ignore")
TECH = qv.basic_technology()
spec = qv.PortSpec("strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
fat = qv.PortSpec("fat", 2, (-1, 1), path_profiles=[(0.8, 0, (1, 0))])
cell = qv.Component("cell", TECH)
cell.add_port(qv.Port((0, 0), 0, spec), "a")
cell.add_port(qv.Port((10, 0), 180, spec), "b")
other = qv.Component("other", TECH)
other.add_port(qv.Port((0, 0), 0, fat), "a")
top = qv.Component("top", TECH)
for i in range(30):
    top.add_reference(qv.Reference(cell, (10 * i, 0)))
    top.add_reference(qv.Reference(other, (10 * i, 40), rotation=180))
    top.add_reference(qv.Reference(cell, (10 * i - 10, 40)))
top.add_port(qv.Port((0, 0), 0, spec), "in")
n = top.get_netlist()
print(list(n), list(n["ports"].items()), n["connections"], n["butt couplings"])
'''


def build(spec, fat):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cell = qv.Component("cell", TECH)
        top = qv.Component("top", TECH)
        other = qv.Component("other", TECH)
    cell.add_port(qv.Port((0, 0), 0, spec), "a")
    cell.add_port(qv.Port((10, 0), 180, spec), "b")
    other.add_port(qv.Port((0, 0), 0, fat), "a")
    return cell, other, top


@pytest.fixture(scope="module")
def specs():
    spec = qv.PortSpec("strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
    fat = qv.PortSpec("fat", 2, (-1, 1), num_modes=2, path_profiles=[(0.8, 0, (1, 0))])
    return spec, fat


def test_dictionary_shape_and_pairs(specs):
    cell, other, top = build(*specs)
    r0 = top.add_reference(cell)
    top.add_reference(qv.Reference(cell, (10, 0)))
    top.add_reference(qv.Reference(other, (20, 0)))
    top.add_port(qv.Port((0, 0), 0, specs[0]), "in")
    n = top.get_netlist()
    assert list(n) == ["instances", "ports", "terminals", "connections", "butt couplings", "virtual connections"]
    assert n["ports"] == {(0, "a", 1): "in"}
    assert n["connections"] == [((0, "b", 1), (1, "a", 1))]
    # Facing ports of different cross-sections (and mode counts) are butt coupled.
    assert n["butt couplings"] in ([((1, "b", 1), (2, "a", 2))], [((2, "a", 2), (1, "b", 1))])
    assert n["terminals"] == {} and n["virtual connections"] == []
    instances = n["instances"]
    assert [i.origin.tolist() for i in instances] == [[0, 0], [10, 0], [20, 0]]
    assert all(isinstance(i, qv.Reference) for i in instances)
    assert instances[0] is not r0 and instances[0]._id != r0._id
    assert instances[0].component is cell
    again = top.get_netlist()["instances"]
    assert again[0] is not instances[0] and again[0]._id != instances[0]._id


def test_warnings_and_suppression(specs):
    cell, other, top = build(*specs)
    top.add_reference(cell)
    top.add_port(qv.Port((0, 0), 180, specs[0]), "backwards")
    with pytest.warns(RuntimeWarning, match=r"^Port 'backwards' at \(0, 0\) from component 'top' does not match any "
                                            r"reference ports and will be ignored\.$"):
        n = top.get_netlist()
    assert n["ports"] == {}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        top.get_netlist(suppress_warnings=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            top.get_netlist()
    with pytest.raises(TypeError):
        top.get_netlist(True, True)  # suppress_warnings is keyword-only


def test_virtual_connections_join_free_ports(specs):
    cell, other, top = build(*specs)
    a = top.add_reference(cell)
    b = top.add_reference(qv.Reference(cell, (0, 30)))
    top.add_virtual_connection(a, "b", b, "a")
    top.add_virtual_connection(a, "b", b, "b")  # a.b is taken already: dropped silently
    with pytest.warns(RuntimeWarning) as record:
        n = top.get_netlist()
    assert n["virtual connections"] == [((0, "b", 1), (1, "a", 1))]
    message = str(record[0].message)
    assert message.startswith("These ports are not connected and will be ignored: ")
    assert "'a' at (0, 0) from reference to 'cell'" in message
    assert "'b' at (10, 30) from reference to 'cell'" in message
    assert "'a' at (0, 30)" not in message
    with pytest.warns(RuntimeWarning):
        assert top.get_netlist(False)["virtual connections"] == []


def test_terminal_keys(specs):
    wire = qv.PortSpec("wire", 2, (-1, 1), path_profiles={"sig": (0.5, 0, (4, 0))}, voltage_path=[(0, 0), (0, 1)])
    cell, other, top = build(*specs)
    cell.add_terminal(qv.Terminal((5, 0), qv.Rectangle((0, 0), (2, 2))), "pad")
    cell.add_port(qv.Port((20, 0), 180, wire), "e")
    top.add_reference(qv.Reference(cell, (100, 0)))
    top.add_terminal(qv.Terminal((5, 0), qv.Rectangle((100, 0), (102, 2))), "T")
    top.add_terminal(qv.Port((120, 0), 180, wire).terminals()["sig"], "S")
    top.add_terminal(qv.Terminal((6, 0), qv.Rectangle((100, 0), (102, 2))), "wrong layer")
    with pytest.warns(RuntimeWarning, match=r"'e' at \(120, 0\) from reference to 'cell'"):
        n = top.get_netlist()
    assert n["terminals"] == {(0, "pad"): "T", (0, ("e", "sig")): "S"} or n["terminals"] == {
        (0, ("e", "sig")): "S", (0, "pad"): "T"}
    with pytest.warns(RuntimeWarning, match=r"^Terminal 'wrong layer' at \(101, 1\) from component 'top' does not "
                                            r"match any reference terminals and will be ignored\.$"):
        top.add_port(qv.Port((120, 0), 180, wire), "e")
        top.add_port(qv.Port((100, 0), 0, specs[0]), "a")
        top.add_port(qv.Port((110, 0), 180, specs[0]), "b")
        top.get_netlist()


def test_same_result_in_every_process():
    outputs = {
        subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, check=True).stdout
        for _ in range(2)
    }
    assert len(outputs) == 1


def test_huge_grids_are_refused(specs):
    cell, other, top = build(*specs)
    r = top.add_reference(qv.Reference(cell, columns=65535, rows=65535))
    message = r"^Component 'top' has more than 10000000 instances, too many to expand\.$"
    for call in (top.get_netlist, top.get_instance_maps, top.disconnected_reference_ports):
        with pytest.raises(RuntimeError, match=message):
            call()
    # Connections by instance need no expansion.
    top.add_virtual_connection_by_instance(65535 * 65535 - 1, "a", 0, "b")
    assert top.virtual_connections == [((r, "a", 65535 * 65535 - 1), (r, "b", 0))]
    assert top.virtual_connections_by_instance == [((65535 * 65535 - 1, "a"), (0, "b"))]
