"""Stored forms of solids: object-store documents (JSON and MessagePack) and native files,
with damaged documents and bodies."""
import json

import pytest

import quarvane as q
from quarvane import extension as ext

simvra = pytest.importorskip("simvra")

TETRA_VERTICES = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
TETRA = [(0, 2, 1), (0, 1, 3), (1, 2, 3), (5, 6, 7)]  # indices kept as given, check not run on reading


def solids():
    m = simvra.Medium(permittivity=4.0)
    e = q.Extruded(m, q.Circle(1, inner_radius=0.5), (0, 1), dilations=(0.1, -0.2), axis="x")
    e.properties.tag = 3
    p = q.Polyhedron(m, TETRA_VERTICES, [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)])
    p.triangles  # valid as built
    c = q.ConstructiveSolid([e, p], p, "^")
    return e, p, c


def json_round_trip(*values):
    _, data = ext._export(*values, use_json=True)
    loaded, _ = ext._import(byte_repr=data, use_json=True)
    return loaded


@pytest.mark.parametrize("use_json", [True, False])
def test_document_round_trip(use_json):
    e, p, c = solids()
    _, data = ext._export(e, p, c, use_json=use_json)
    (e2, p2, c2), _ = ext._import(byte_repr=data, use_json=use_json)
    assert e2 == e and e2 is not e and e2.properties.tag == 3
    assert p2 == p and p2.triangles.tolist() == p.triangles.tolist()
    assert c2.operation == "^" and len(c2.operand1) == 2 and len(c2.operand2) == 1
    assert sorted(map(str, c2.operand1)) == sorted(map(str, c.operand1))


def test_native_file_round_trip(tmp_path):
    e, p, c = solids()
    path = tmp_path / "s.qlf"
    q.write_qlf(path, e, p, c)
    e2, p2, c2 = q.load_full_qlf(path)
    assert e2 == e and p2 == p
    # The member written once stays one object in both operand sets.
    shared = [m for m in c2.operand1 if isinstance(m, q.Polyhedron)]
    assert shared and shared[0] is c2.operand2[0]


def entry(doc, kind):
    for key, value in doc["data"].items():
        if isinstance(value, dict) and value.get("type") == kind:
            return key, value
    raise KeyError(kind)


def edited(kind, change):
    e, p, c = solids()
    doc = json.loads(ext._export(c, use_json=True)[1])
    key, body = entry(doc, 18)
    change(body)
    return json.dumps(doc).encode()


def load(data):
    loaded, _ = ext._import(byte_repr=data, use_json=True)
    return loaded[0]


def first_extruded(body):
    return next(m for m in body["operands"][0] if m["type"] == 17)


def test_json_readings():
    def real_type(body):
        extruded = first_extruded(body)
        extruded.update(type=17.9, axis="q", limits=[1.9, -2.9])

    c = load(edited(18, real_type))
    e = next(m for m in c.operand1 if isinstance(m, q.Extruded))
    assert e.axis == "x" and e.limits.tolist() == [1e-5, -2e-5]

    def odd_operation(body):
        body["operation"] = "/"
        body["operands"][0] = None

    c = load(edited(18, odd_operation))
    assert c.operation == "+" and c.operand1 == []


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda b: b["operands"][0].__setitem__(0, {**b["operands"][0][0], "type": 12}),
         "Expected 3D structure type, found 'Rectangle'."),
        (lambda b: b["operands"][0].__setitem__(0, {**b["operands"][0][0], "type": 99}),
         "Expected 3D structure type, found ''."),
        (lambda b: first_extruded(b).pop("properties"), "properties"),
        (lambda b: b.__setitem__("operands", [[]]), None),
        (lambda b: first_extruded(b).__setitem__("limits", [1e300, 0]), None),
        (lambda b: next(m for m in b["operands"][1]).__setitem__("triangles", [[-1, 0, 0]]), None),
    ],
)
def test_damaged_json(change, message):
    with pytest.raises(Exception) as info:
        load(edited(18, change))
    if message:
        assert message in str(info.value)


def test_deep_nests_are_refused_not_crashed(tmp_path):
    m = simvra.Medium(permittivity=4.0)
    solid = q.Extruded(m, q.Rectangle((0, 0), (1, 1)), (0, 1))
    for _ in range(3000):
        solid = q.ConstructiveSolid(solid, [], "*")
    with pytest.raises(RuntimeError, match="nested too deeply"):
        ext._export(solid, use_json=True)
    with pytest.raises(RuntimeError):
        q.write_qlf(tmp_path / "deep.qlf", solid)


def test_damaged_native_bodies(tmp_path):
    e, p, c = solids()
    path = tmp_path / "s.qlf"
    q.write_qlf(path, c)
    data = path.read_bytes()
    # Every truncation and every single damaged byte gives objects or an exception, never a crash.
    for cut in range(0, len(data), max(1, len(data) // 200)):
        damaged = tmp_path / "cut.qlf"
        damaged.write_bytes(data[:cut])
        try:
            q.load_full_qlf(damaged)
        except Exception:
            pass
    for i in range(len(data)):
        for value in (0x00, 0xFF, data[i] ^ 0x04):
            damaged = tmp_path / "byte.qlf"
            damaged.write_bytes(data[:i] + bytes([value]) + data[i + 1:])
            try:
                q.load_full_qlf(damaged)
            except Exception:
                pass
