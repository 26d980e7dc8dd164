"""Planar shapes in object-store documents: top-level objects, shapes inside Python values,
their JSON bodies and damaged bodies."""
import json

import pytest

import quarvane
from quarvane import extension as ext


def shapes():
    r = quarvane.Rectangle(center=(1.5, -2), size=(3, 4), rotation=30)
    r.properties.name = b"r"
    c = quarvane.Circle((5, 3), center=(1, 1), inner_radius=(1, 0.5), sector=(-45, 90), rotation=10, min_evals=9)
    p = quarvane.Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], [[(2, 2), (2, 4), (4, 4)]])
    return [r, c, p]


@pytest.mark.parametrize("use_json", [True, False])
def test_shapes_round_trip(use_json):
    originals = shapes()
    objects, data = ext._export(*originals, use_json=use_json)
    assert sorted(type(o).__name__ for o in objects.values()) == ["Circle", "Polygon", "Rectangle"]
    loaded = ext._import(byte_repr=data, use_json=use_json)[0]
    assert [type(o) for o in loaded] == [type(o) for o in originals]
    for a, b in zip(originals, loaded):
        assert a == b and a is not b and a._id != b._id
    assert loaded[0].properties.name == b"r"
    assert loaded[1].min_evals == 9 and tuple(loaded[1].sector) == (-45, 90)


def test_shape_bodies():
    r, c, p = shapes()
    doc = json.loads(ext._export(r, c, p, use_json=True)[1])
    bodies = [doc["data"][id_] for id_, _ in doc["top_content"]]
    assert [code for _, code in doc["top_content"]] == [12, 13, 14]
    assert bodies[0]["center"] == [150000, -200000] and bodies[0]["size"] == [300000, 400000]
    assert bodies[0]["rotation"] == 30.0
    assert list(bodies[1]) == ["center", "inner_radius", "min_evals", "properties", "radius", "rotation", "sector",
                               "type", "type_version"]
    assert bodies[1]["radius"] == [500000, 300000] and bodies[1]["sector"] == [-45.0, 90.0]
    assert bodies[1]["properties"] is None
    assert sorted(bodies[2]["vertices"]) == [[0, 0], [0, 1000000], [1000000, 0], [1000000, 1000000]]
    assert len(bodies[2]["holes"]) == 1 and bodies[2]["type_version"] == "0.0"


@pytest.mark.parametrize("use_json", [True, False])
def test_shapes_inside_values_are_copied_inline(use_json):
    r, c, p = shapes()
    value = {"shapes": [r, c], "polygon": p, "again": r}
    doc = ext._export(value, use_json=True)[1]
    parsed = json.loads(doc)
    assert len(parsed["data"]) == 1
    inline = json.loads(doc)["data"][parsed["top_content"][0][0]]["data"]["values"]
    assert {"type": "quarvane", "data": inline[0][1][0]["data"]} == inline[0][1][0]
    back = ext._import(byte_repr=ext._export(value, use_json=use_json)[1], use_json=use_json)[0][0]
    assert back["shapes"][0] == r and back["shapes"][0] is not r
    assert back["shapes"][1] == c and back["polygon"] == p
    # Two references to one shape inside a value come back as two separate copies.
    assert back["again"] == r and back["again"] is not back["shapes"][0]


def test_uninitialised_shape_is_refused():
    bare = quarvane.Rectangle.__new__(quarvane.Rectangle)
    with pytest.raises(RuntimeError, match="not initialized"):
        ext._export(bare)
    # Inside a value: the store's message, the reason as its cause.
    with pytest.raises(RuntimeError, match="Error in native object serialization.") as info:
        ext._export([bare])
    assert "not initialized" in str(info.value.__cause__)


def document(body, code):
    return json.dumps({"config": {}, "data": {"a": body}, "properties": None, "top_content": [["a", code]],
                       "type": 1, "type_version": "0.0"}).encode()


RECT = {"type": 12, "type_version": "0.0", "center": [0, 0], "size": [100, 100], "rotation": 0, "properties": None}


@pytest.mark.parametrize(
    "body, code, message",
    [
        ({**RECT, "type": 13}, 12, "Expected type 'Rectangle', found 'Circle'."),
        ({**RECT}, 14, "Expected type 'Polygon', found 'Rectangle'."),
        ({k: v for k, v in RECT.items() if k != "size"}, 12, "key 'size' not found"),
        ({**RECT, "center": [0]}, 12, "out of range"),
        ({**RECT, "center": [0, 2.0e19]}, 12, "Real value does not fit a 64-bit integer field."),
        ({**RECT, "center": [0, 18446744073709551615]}, 12, "Integer out of range"),
        ({**RECT, "rotation": None}, 12, "type must be number, but is null"),
        ({**RECT, "properties": {"type": 2, "data": 7}}, 12, "cannot use at() with number"),
        ({"type": 14, "vertices": [[0, 0], [1, "x"]], "holes": [], "properties": None}, 14, "type must be number"),
        ({"type": 14, "vertices": [], "holes": None, "properties": None}, 14, "type must be array, but is null"),
        # Coordinates a writer never produces: beyond them bounds and snapping would overflow.
        ({**RECT, "center": [9223372036854775807, 0]}, 12, "out of the database range"),
        ({**RECT, "size": [0, -4611686018427387905]}, 12, "out of the database range"),
        ({"type": 13, "radius": [4611686018427387905, 1], "inner_radius": [0, 0], "center": [0, 0],
          "sector": [0, 0], "rotation": 0, "min_evals": 0, "properties": None}, 13, "out of the database range"),
        ({"type": 14, "vertices": [[0, 0], [9223372036854775807, 0], [0, 5]], "holes": [], "properties": None},
         14, "out of the database range"),
        ({"type": 14, "vertices": [[0, 0], [1, 0], [0, 1]], "holes": [[[0, -9223372036854775807]]],
          "properties": None}, 14, "out of the database range"),
    ],
)
def test_bad_shape_bodies(body, code, message):
    with pytest.raises(RuntimeError) as info:
        ext._import(byte_repr=document(body, code), use_json=True)
    assert message in str(info.value)


def test_inline_shape_read_errors():
    value = {"type": 5, "type_version": "0.0",
             "data": [{"type": "quarvane", "data": {**RECT, "type": 12, "size": "big"}}]}
    with pytest.raises(RuntimeError, match="cannot use at"):
        ext._import(byte_repr=document(value, 5), use_json=True)
    value["data"] = [{"type": "quarvane", "data": {**RECT, "type": 15}}]
    with pytest.raises(RuntimeError, match="key 'scale_profile' not found"):
        ext._import(byte_repr=document(value, 5), use_json=True)
