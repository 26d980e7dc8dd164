"""Objects compare equal to their copies and to what the store and the native file give back,
and still unequal where their values differ: an S matrix's or pole-residue matrix's name-only
port entries are names whichever map held them, and a virtual connection's ends are the
references at their places in the component."""
import numpy as np
import pytest

import quarvane as q
from quarvane.extension import _export, _import

TECH = q.basic_technology()
STRIP = TECH.ports["Strip"]


def store_json(value, tmp_path):
    return _import(byte_repr=_export(value, use_json=True)[1], use_json=True)[0]


def store_msgpack(value, tmp_path):
    return _import(byte_repr=_export(value)[1])[0]


def native_file(value, tmp_path):
    path = str(tmp_path / "value.qlf")
    q.write_qlf(path, value)
    loaded = q.load_qlf(path)
    return loaded["components"] or loaded.get("data") or list(q.load_full_qlf(path))


def first_of(kind, objects):
    return [o for o in objects if isinstance(o, kind)][0]


ROUND_TRIPS = [store_json, store_msgpack, native_file]


def s_matrix(ports=None, value=0.5 + 0.25j):
    f = np.array([1e9, 1.5e9, 2e9])
    return q.SMatrix(f, {("P0@0", "P1@0"): np.full(3, value), ("P1@0", "P0@0"): np.full(3, value)}, ports)


def pole_residue(ports=None, residue=1 - 1j):
    return q.PoleResidueMatrix([-1 + 2j], {("P0@0", "P1@0"): [residue, 0]}, ports=ports)


@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
@pytest.mark.parametrize("make,kind", [(s_matrix, q.SMatrix), (pole_residue, q.PoleResidueMatrix)])
@pytest.mark.parametrize("ports", [None, {"P0": q.Port((0, 0), 0, STRIP)}, {"P0": None, "P1": None}],
                         ids=["names only", "a port", "names given"])
def test_matrices_equal_their_round_trips(tmp_path, round_trip, make, kind, ports):
    original = make(ports)
    back = first_of(kind, round_trip(original, tmp_path))
    assert back == original and original == back
    assert not back != original
    assert repr(back) == repr(original)


@pytest.mark.parametrize("make", [s_matrix, pole_residue])
def test_matrices_with_other_ports_still_differ(make):
    names_only = make()
    assert names_only != make({"P0": q.Port((0, 0), 0, STRIP)})
    assert make({"P0": q.Port((0, 0), 0, STRIP)}) != make({"P0": q.Port((1, 0), 0, STRIP)})
    if make is s_matrix:
        assert names_only != make(value=0.5)
    else:
        assert names_only != make(residue=1)


def connected(pairs=((0, 1),), count=3):
    leaf = q.Component("LEAF", technology=TECH)
    leaf.add_port(q.Port((0, 0), 0, STRIP), "in")
    top = q.Component("TOP", technology=TECH)
    references = [top.add_reference(q.Reference(leaf, (10 * i, 0))) for i in range(count)]
    for a, b in pairs:
        top.add_virtual_connection(references[a], "in", references[b], "in")
    return top


COPIES = [lambda c, tmp_path: [c.copy()], lambda c, tmp_path: [c.copy(True)]] + ROUND_TRIPS


@pytest.mark.parametrize("made", COPIES, ids=["copy", "deep copy", "store json", "store msgpack", "native file"])
@pytest.mark.parametrize("pairs", [((0, 1),), ((0, 1), (1, 2)), ((2, 0), (0, 1))])
def test_components_with_virtual_connections_equal_their_copies(tmp_path, made, pairs):
    original = connected(pairs)
    back = first_of(q.Component, made(original, tmp_path))
    assert back == original and original == back


def test_components_with_other_connections_still_differ():
    base = connected(((0, 1),))
    assert base == connected(((1, 0),))  # the ends in either order
    assert base != connected(((0, 2),))
    assert base != connected(((0, 1), (1, 2)))
    assert base != connected(())
    assert connected(((0, 1), (1, 2))) == connected(((1, 2), (0, 1)))
