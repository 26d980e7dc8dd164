"""Stored forms of S matrices and terminal matrices: native files and object-store documents."""
import json
import math

import pytest

import quarvane as qv
from quarvane import extension as ext


def sample_s_matrix():
    port = ext.Port((1, 2), 90, ext.basic_technology().ports["Strip"])
    beam = ext.GaussianPort((0, 0, 0), (1, 0, 0), 2)
    s = ext.SMatrix([1.5, 2.5], {("A@0", "G@0"): [1j, -0.5], ("G@0", "A@0"): [0.25, 1e-300]},
                    {"A": port, "G": beam})
    s.properties.note = "n"
    return s


def terminal_matrices():
    t = ext.Terminal((1, 0), ext.Rectangle(center=(0, 0), size=(1, 1)))
    for cls in (ext.YMatrix, ext.ZMatrix, ext.MNAMatrix):
        m = cls([1e9, 2e9], {("b", "a"): [1, 2j], ("a", "a"): [3, 4]}, {"a": t, "c": None})
        yield m


def round_trip_store(obj, use_json):
    return ext._import(byte_repr=ext._export(obj, use_json=use_json)[1], use_json=use_json)[0][0]


@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trips(use_json):
    s = sample_s_matrix()
    back = round_trip_store(s, use_json)
    assert isinstance(back, ext.SMatrix) and back == s and back.properties.note == b"n"
    for m in terminal_matrices():
        back = round_trip_store(m, use_json)
        assert type(back) is type(m) and back == m and list(back.terminals) == ["a", "b", "c"]
    # An empty entry among the beam ports comes back among the planar ports: the stored form
    # does not tell them apart, and a name-only entry is the same value in either map.
    bare = ext.SMatrix([1.0], {("A@0", "B@0"): [1]})
    back = round_trip_store(bare, use_json)
    assert back == bare and list(back.ports) == ["A", "B"] and back.elements == bare.elements


def test_native_file_round_trip_shares_ports(tmp_path):
    s = sample_s_matrix()
    y, z, mna = terminal_matrices()
    path = tmp_path / "x.qlf"
    qv.write_qlf(path, s, s.copy(), y, z, mna)
    loaded = qv.load_full_qlf(path)
    a, b = loaded[0], loaded[1]
    assert a == s and b == s and a.ports["A"] is b.ports["A"]
    assert list(loaded[2:]) == [y, z, mna]
    assert loaded[2].terminals["a"] is loaded[3].terminals["a"]


def test_json_form_of_a_small_matrix():
    s = ext.SMatrix([1.5], {("P0@0", "P1@0"): [1j]})
    ports_entry = s.ports
    document = json.loads(ext._export(s, use_json=True)[1])
    body = document["data"][s._id]
    assert body == {"elements": [[["P0@0", "P1@0"], [[0.0, 1.0]]]], "frequencies": [1.5],
                    "ports": [["P0", None], ["P1", None]], "properties": None, "type": 27, "type_version": "0.0"}
    assert list(ports_entry) == ["P0", "P1"]
    empty = json.loads(ext._export(ext.YMatrix([], {}), use_json=True)[1])
    assert list(empty["data"].values())[0] == {"elements": [], "frequencies": [], "properties": None,
                                               "terminals": [], "type": 34, "type_version": "0.0"}


def test_matrices_without_frequencies():
    s = ext.SMatrix([], {("a@0", "b@0"): []})
    body = json.loads(ext._export(s, use_json=True)[1])["data"][s._id]
    assert body["elements"] == [[["a@0", "b@0"], None]]
    for use_json in (True, False):
        back = round_trip_store(s, use_json)
        assert back.elements[("a@0", "b@0")].size == 0


def store_document(body, code):
    return json.dumps({"type": 1, "type_version": "0.0", "config": None, "properties": None,
                       "data": {"x": body}, "top_content": [["x", code]]}).encode()


def test_json_readers_refuse_bad_bodies():
    s = ext.SMatrix([1.0], {("a@0", "b@0"): [1]})
    body = json.loads(ext._export(s, use_json=True)[1])["data"][s._id]
    with pytest.raises(RuntimeError, match="^Expected type 'SMatrix', found 'Component'.$"):
        ext._import(byte_repr=store_document(dict(body, type=26), 27), use_json=True)
    short = dict(body, elements=[[["a@0", "b@0"], []]])
    with pytest.raises(RuntimeError, match="does not hold one value per frequency"):
        ext._import(byte_repr=store_document(short, 27), use_json=True)
    with pytest.raises(RuntimeError, match="properties"):
        ext._import(byte_repr=store_document({k: v for k, v in body.items() if k != "properties"}, 27), use_json=True)
    y = ext.YMatrix([1.0], {("a", "b"): [1]})
    ybody = json.loads(ext._export(y, use_json=True)[1])["data"][y._id]
    assert ext._import(byte_repr=store_document(dict(ybody, type=34.0), 34), use_json=True)[0][0] == y
    with pytest.raises(RuntimeError, match="^Expected type 'YMatrix', found 'ZMatrix'.$"):
        ext._import(byte_repr=store_document(dict(ybody, type=33), 34), use_json=True)
    with pytest.raises(RuntimeError, match="^Expected type 'YMatrix', found ''.$"):
        ext._import(byte_repr=store_document(dict(ybody, type=40), 34), use_json=True)


def test_nan_survives_messagepack():
    s = ext.SMatrix([1.0], {("a@0", "b@0"): [complex(math.nan, 1)]})
    back = round_trip_store(s, False)
    assert math.isnan(back["a@0", "b@0"][0].real)


@pytest.mark.parametrize("count", [b"\x7f", b"\xff" + b"\xff" * 8])
def test_native_reader_refuses_counts_beyond_the_data(tmp_path, count):
    import struct

    s = ext.SMatrix([1.0, 2.0, 3.0], {("a@0", "b@0"): [1, 2, 3]})
    path = tmp_path / "s.qlf"
    qv.write_qlf(path, s)
    data = path.read_bytes()
    frequencies = struct.pack("<3d", 1.0, 2.0, 3.0)
    at = data.index(b"\x03" + frequencies)
    damaged = data[:at] + count + data[at + 1:]
    path.write_bytes(damaged)
    with pytest.raises(RuntimeError):
        qv.load_full_qlf(path)
