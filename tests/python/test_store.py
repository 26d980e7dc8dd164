"""Object-store documents: _export, _import and _store_type with Python values, property
bags and the stored configuration, and a table of damaged and hostile documents."""
import json
import math
import os
import re

import pytest

import quarvane
from quarvane import extension as ext


def round_trip(*values, use_json=True):
    objects, data = ext._export(*values, use_json=use_json)
    loaded, config = ext._import(byte_repr=data, use_json=use_json)
    return loaded


def document(*values):
    return json.loads(ext._export(*values, use_json=True)[1])


def entry_of(doc, index=0):
    return doc["data"][doc["top_content"][index][0]]


# ---- Python values ---------------------------------------------------------------------


class IntSub(int):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


class Number:
    """A foreign numeric type (passes the number check through __float__ / __index__)."""

    def __init__(self, f, i):
        self.f, self.i = f, i

    def __float__(self):
        return self.f

    def __index__(self):
        return self.i


class ComplexLike:
    def __float__(self):
        return 0.0

    def __complex__(self):
        return complex(3, 4)


VALUES = [
    None,
    True,
    False,
    0,
    -(2**63),
    2**63 - 1,
    1.0,
    -0.0,
    1e308,
    complex(1, -2),
    "",
    "text ü €",
    b"",
    bytes(range(256)),
    {},
    {"a": 1, 2: [3.5, None], (1, 2): {"x": b"y"}},
    (),
    (1, (2, (3,))),
    [],
    [1, [2, [3, []]]],
    re.compile("a+b", re.IGNORECASE | re.MULTILINE),
]


@pytest.mark.parametrize("use_json", [True, False])
def test_values_round_trip(use_json):
    loaded = round_trip(*VALUES, use_json=use_json)
    assert len(loaded) == len(VALUES)
    for original, back in zip(VALUES, loaded):
        assert type(back) is type(original)
        if isinstance(original, float):
            assert math.copysign(1, back) == math.copysign(1, original)
        assert back == original


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, {"type": "bool", "value": 1}),
        (False, {"type": "bool", "value": 0}),
        (-5, {"type": "integer", "value": -5}),
        (2.5, 2.5),
        (complex(1, -2), {"imag": -2.0, "real": 1.0, "type": "complex"}),
        (b"\x00\xff", {"type": "b64encoded", "value": "AP8="}),
        ({}, {"type": "dict", "values": []}),
        ({(1, 2): 3}, {"type": "dict", "values": [[{"type": "tuple", "values": [
            {"type": "integer", "value": 1}, {"type": "integer", "value": 2}]}, {"type": "integer", "value": 3}]]}),
        ((), {"type": "tuple", "values": []}),
        ([], []),
        (range(3), [{"type": "integer", "value": i} for i in range(3)]),
        (bytearray(b"\x01"), [{"type": "integer", "value": 1}]),
        (re.compile("x", re.S), {"flags": int(re.S | re.U), "pattern": "x", "type": "regex"}),
        (Number(2.0, 2), {"type": "integer", "value": 2}),
        (Number(2.5, 2), 2.5),
        (ComplexLike(), {"imag": 4.0, "real": 3.0, "type": "complex"}),
        (IntSub(4), {"type": "integer", "value": 4}),
        (StrSub("s"), "s"),
        (DictSub(k=1), {"type": "dict", "values": [["k", {"type": "integer", "value": 1}]]}),
    ],
)
def test_value_forms(value, expected):
    assert entry_of(document(value)) == {"data": expected, "type": 5, "type_version": "0.0"}


def test_key_order_in_text():
    text = ext._export(complex(1, 2), use_json=True)[1].decode()
    assert '{"imag":2.0,"real":1.0,"type":"complex"}' in text


def test_subclasses_come_back_as_base_kinds():
    back = round_trip(IntSub(3), StrSub("x"), DictSub(a=1), ())
    assert [type(v) for v in back] == [int, str, dict, tuple]


def test_nan_and_infinity():
    # JSON text carries non-finite numbers as null; MessagePack keeps them.
    assert round_trip(float("nan"), float("inf"), use_json=True) == [None, None]
    back = round_trip(float("nan"), float("-inf"), use_json=False)
    assert math.isnan(back[0]) and back[1] == float("-inf")
    # A complex keeps its kind: its non-finite parts come back from JSON text as NaN.
    (value,) = round_trip(complex(float("nan"), 1.0), use_json=True)
    assert math.isnan(value.real) and value.imag == 1.0
    (value,) = round_trip(complex(2.0, float("-inf")), use_json=False)
    assert value == complex(2.0, float("-inf"))


@pytest.mark.parametrize("use_json", [False, True])
@pytest.mark.parametrize(
    "value, cause, message",
    [
        (2**63, OverflowError, None),
        ({1, 2}, TypeError, "Parameter type not supported for serialization: {1, 2}."),
        (frozenset(), TypeError, "Parameter type not supported for serialization"),
        (re.compile(b"x"), TypeError, None),
        ([1, 2, object()], TypeError, "Parameter type not supported"),
    ],
)
def test_unwritable_values(value, cause, message, use_json):
    # The store's message is the call's exception; the Python reason is its cause.
    with pytest.raises(RuntimeError) as info:
        ext._export(value, use_json=use_json)
    assert str(info.value) == "Error in native object serialization."
    assert isinstance(info.value.__cause__, cause)
    if message:
        assert message in str(info.value.__cause__)


def test_self_containing_and_deep_values_are_refused():
    loop = []
    loop.append(loop)
    d = {}
    d["d"] = d
    for value in (loop, d):
        with pytest.raises(RuntimeError, match="Error in native object serialization.") as info:
            ext._export(value)
        assert isinstance(info.value.__cause__, ValueError)
        assert "nested too deeply" in str(info.value.__cause__)
    deep = []
    for _ in range(140):
        deep = [deep]
    assert round_trip(deep) == [deep]


def test_unhashable_key_fails_on_reading():
    # A hashable sequence key of another type is written as a bare array (a list on reading).
    data = ext._export({range(2): 1}, use_json=True)[1]
    with pytest.raises(TypeError):
        ext._import(byte_repr=data, use_json=True)


def test_same_object_twice():
    # A module object is stored once under its identifier; a plain value gets a holder per
    # argument.
    bag = quarvane.Properties()
    bag.k = 1
    value = {"a": 1}
    objects, data = ext._export(bag, bag, value, value, use_json=True)
    doc = json.loads(data)
    assert len(doc["data"]) == 3 and len(objects) == 3
    assert doc["top_content"][0] == doc["top_content"][1]
    loaded = ext._import(byte_repr=data, use_json=True)[0]
    assert len(loaded) == 4
    assert loaded[0] is loaded[1] and loaded[0] == bag
    assert loaded[2] == loaded[3] == value and loaded[2] is not loaded[3]


# ---- Property bags --------------------------------------------------------------------


def test_properties_round_trip_and_form():
    bag = quarvane.Properties()
    bag.n = 5
    bag.r = [1.5, b"a\x00\xffb", (1, b"x")]
    doc = document(bag)
    body = entry_of(doc)
    assert list(body) == ["data", "type", "type_version"] and body["type"] == 2
    names = {item["name"]: item["values"] for item in body["data"]}
    assert names["n"] == [{"value": 5, "variant": "int64"}]
    assert names["r"][2] == {"variant": "array", "value": [
        {"value": 1, "variant": "int64"}, {"value": "x", "variant": "string"}]}
    for use_json in (True, False):
        back = round_trip(bag, use_json=use_json)[0]
        assert isinstance(back, quarvane.Properties) and back is not bag
        if use_json:
            # Invalid UTF-8 is dropped from JSON text; compare what survives.
            assert back.n == bag.n
        else:
            assert back == bag


def test_non_finite_property_reals_survive_json_text():
    # JSON text writes NaN and infinities as null; the bag (and its owner) must still load.
    shape = quarvane.Rectangle(center=(0, 0), size=(1, 1))
    shape.properties.x = [float("nan"), (float("inf"), 2.5)]
    back = round_trip(shape, use_json=True)[0]
    value, array = back.properties.x
    assert math.isnan(value) and math.isnan(array[0]) and array[1] == 2.5
    back = round_trip(shape, use_json=False)[0]
    assert math.isnan(back.properties.x[0]) and back.properties.x[1][0] == float("inf")


def test_export_returns_the_objects_by_identifier():
    bag = quarvane.Properties()
    objects = ext._export(bag)[0]
    assert list(objects.values()) == [bag]


# ---- Configuration ----------------------------------------------------------------------


def test_config_record_default(restore_config):
    doc = document()
    assert doc["config"] == {
        "default_kwargs": {"type": "dict", "values": []},
        "default_technology": None,
        "default_time_steppers": {"type": "dict", "values": []},
        "grid": 100,
        "mesh_refinement": 20.0,
        "tolerance": 500,
    }
    assert doc["data"] == {} and doc["properties"] is None and doc["top_content"] == []
    assert doc["type"] == 1 and doc["type_version"] == "0.0"
    loaded, config = ext._import(byte_repr=json.dumps(doc).encode(), use_json=True)
    assert loaded == []
    assert config == {"grid": 0.001, "tolerance": 0.005, "mesh_refinement": 20.0,
                      "default_time_steppers": {}, "default_kwargs": {}}


def test_config_applied_only_with_set_config(restore_config):
    c = restore_config
    c.default_kwargs = {"radius": 5}
    data = ext._export()[1]
    c.default_kwargs = {}
    c.grid = 0.002
    config = ext._import(byte_repr=data)[1]
    assert config["default_kwargs"] == {"radius": 5} and c.default_kwargs == {} and c.grid == 0.002
    ext._import(byte_repr=data, set_config=True)
    assert c.default_kwargs == {"radius": 5} and c.grid == 0.001


def stored(config, top=(), data=None):
    return json.dumps({"config": config, "data": data or {}, "properties": None,
                       "top_content": list(top), "type": 1, "type_version": "0.0"}).encode()


@pytest.mark.parametrize(
    "config, expected",
    [
        (None, {}),
        (5, {}),
        ([1], {}),
        ({"grid": 2, "tolerance": 0, "mesh_refinement": -1.0}, {"grid": 4e-05, "tolerance": 0.005,
                                                                "mesh_refinement": 20.0}),
        ({"grid": 100.7}, {"grid": 0.001}),
        ({"default_technology": None}, {}),
    ],
)
def test_config_records_read(restore_config, config, expected):
    assert ext._import(byte_repr=stored(config), use_json=True)[1] == expected


@pytest.mark.parametrize(
    "config, message",
    [
        ({"grid": "1"}, "type must be number, but is string"),
        ({"grid": 1e300}, "Real value does not fit"),
        ({"mesh_refinement": None}, "type must be number, but is null"),
        ({"default_kwargs": [1]}, "'default_kwargs' must be a dictionary."),
        ({"default_time_steppers": 3.0}, "'default_time_steppers' must be a dictionary."),
        ({"default_time_steppers": True}, "Boolean native values must be encoded"),
        ({"default_technology": "nothing"}, "Technology not found in data: nothing"),
        ({"default_technology": 3}, "type must be string"),
    ],
)
def test_bad_config_records(restore_config, config, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ext._import(byte_repr=stored(config), use_json=True)


def test_unwritable_default_kwargs_writes_nothing(restore_config, tmp_path):
    path = tmp_path / "doc.json"
    path.write_bytes(b"previous")
    restore_config.default_kwargs = {"bad": {1, 2}}
    # The store's message, with the Python reason as its cause.
    with pytest.raises(RuntimeError, match="^Error converting 'default_kwargs'$") as info:
        ext._export(1, filename=str(path))
    assert isinstance(info.value.__cause__, TypeError)
    assert "Parameter type not supported" in str(info.value.__cause__)
    assert path.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["doc.json"]


# ---- Python interface ---------------------------------------------------------------------


def test_export_replaces_through_links_and_keeps_the_mode(tmp_path):
    real = tmp_path / "real.json"
    real.write_bytes(b"old")
    real.chmod(0o640)
    link = tmp_path / "link.json"
    link.symlink_to(real)
    ext._export(5, filename=str(link), use_json=True)
    assert link.is_symlink() and json.loads(real.read_bytes())["type"] == 1
    assert real.stat().st_mode & 0o777 == 0o640
    fresh = tmp_path / "fresh.json"
    ext._export(5, filename=str(fresh))
    assert fresh.stat().st_mode & 0o777 == 0o666 & ~current_umask()
    assert sorted(os.listdir(tmp_path)) == ["fresh.json", "link.json", "real.json"]


def test_export_to_a_device_writes_in_place():
    assert isinstance(ext._export(1, filename="/dev/null"), dict)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_failed_export_keeps_the_previous_file(tmp_path):
    path = tmp_path / "doc.mp"
    ext._export(1, filename=str(path))
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match="Error in native object serialization."):
        ext._export(2, {3}, filename=str(path))
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["doc.mp"]


def test_files_and_formats(tmp_path):
    path = tmp_path / "doc.json"
    objects = ext._export([1, "a"], filename=path, use_json=True)
    assert isinstance(objects, dict) and len(objects) == 1
    assert json.loads(path.read_bytes())["type"] == 1
    assert ext._import(filename=str(path), use_json=True)[0] == [[1, "a"]]
    objects, data = ext._export(7, filename=None)
    assert ext._import(byte_repr=data)[0] == [7]
    with pytest.raises(RuntimeError, match="parse error"):
        ext._import(byte_repr=data, use_json=True)
    with pytest.raises(RuntimeError, match=re.escape("Unable to open '")):
        ext._import(filename=str(tmp_path / "missing"))
    for special in ("/dev/zero", str(tmp_path)):
        with pytest.raises(RuntimeError, match="not a regular file"):
            ext._import(filename=special)
    with pytest.raises(RuntimeError, match=re.escape("Unable to open '")):
        ext._export(1, filename=str(tmp_path / "no" / "such"))
    # A folder cannot be written: refused at once, and left as it was.
    for use_json in (True, False):
        with pytest.raises(RuntimeError, match=re.escape(f"Unable to open '{tmp_path}'.")):
            ext._export(1, filename=str(tmp_path), use_json=use_json)
    assert tmp_path.is_dir()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ext._export(name=1), RuntimeError, "Only 'filename' and 'use_json' are accepted"),
        (lambda: ext._export(filename=None, mode=1), RuntimeError, "Only 'filename' and 'use_json' are accepted"),
        (lambda: ext._import(), RuntimeError, "One (and only one) of 'filename' or 'byte_repr' must be set."),
        (lambda: ext._import(filename="x", byte_repr=b""), RuntimeError, "One (and only one)"),
        (lambda: ext._import(byte_repr=bytearray(b"x")), TypeError, "Argument 'byte_repr' must be a bytes instance."),
        (lambda: ext._import(filename=None), TypeError, None),
        (lambda: ext._store_type("Void"), ValueError, "Invalid 'type_id'."),
        (lambda: ext._store_type("store"), ValueError, "Invalid 'type_id'."),
        (lambda: ext._store_type(0), ValueError, "Invalid 'type_id'."),
        (lambda: ext._store_type(36), ValueError, "Invalid 'type_id'."),
        (lambda: ext._store_type(1.0), TypeError, "Expected str or int type."),
        (lambda: ext._store_type(2**70), OverflowError, None),
    ],
)
def test_interface_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message:
        assert message in str(info.value)


def test_store_type_table():
    assert ext._store_type("Store") == 1
    assert ext._store_type("MNAMatrix") == 35
    assert ext._store_type(26) == "Component"
    assert ext._store_type(257) == "Store"
    assert ext._store_type(True) == "Store"
    names = [ext._store_type(code) for code in range(1, 36)]
    assert [ext._store_type(name) for name in names] == list(range(1, 36))


def test_docs():
    assert ext._export.__doc__.startswith("Export Quarvane objects.")
    assert ext._import.__text_signature__ == "(filename=None, byte_repr=None, set_config=False, use_json=False)"
    assert "    str | int: Converted type ID." in ext._store_type.__doc__


# ---- Damaged and hostile documents -------------------------------------------------------

NATIVE = {"type": 5, "type_version": "0.0"}


def with_value(data, top_code=5):
    return stored({}, [["a", top_code]], {"a": data})


BAD_DOCUMENTS = [
    (b"", "parse error"),
    (stored({})[:-3], "parse error"),
    (b'{"config":{},"data":{},"properties":null,"top_content":[],"type":2}',
     "Expected type 'QuarvaneStore', found 'Properties'."),
    (b'{"config":{},"data":{},"properties":null,"top_content":[],"type":"Store"}', "type must be number"),
    (b'{"data":{},"properties":null,"top_content":[],"type":1}', "key 'config' not found"),
    (b"[" * 100000, "nested too deeply"),
    (with_value({**NATIVE, "data": "deep"}).replace(b'"deep"', b"[" * 700 + b"]" * 700), "nested too deeply"),
    (with_value({**NATIVE}), "key 'data' not found"),
    (with_value({"type": 7, "data": 1}), "Expected type 'Native', found 'LayerSpec'."),
    (with_value({"type": 200, "data": 1}), "Expected type 'Native', found ''."),
    (with_value({**NATIVE, "data": True}), "Boolean native values must be encoded as {'type': 'bool', 'value': 0|1}."),
    (with_value({**NATIVE, "data": {"type": "bool", "value": 2}}), "Native bool value must be integer 0 or 1."),
    (with_value({**NATIVE, "data": {"type": "bool", "value": True}}), "Native bool value must be integer 0 or 1."),
    (with_value({**NATIVE, "data": {"value": 1}}), "key 'type' not found"),
    (with_value({**NATIVE, "data": {"type": "what"}}), "Unrecognized serialized data type: invalid or corrupted file."),
    (with_value({**NATIVE, "data": {"type": "integer", "value": 1e300}}), "Real value does not fit"),
    (with_value({**NATIVE, "data": {"type": "integer", "value": "1"}}), "type must be number"),
    (with_value({**NATIVE, "data": {"type": "dict", "values": [[1]]}}), "arrays of a key and a value"),
    (with_value({**NATIVE, "data": {"type": "regex", "pattern": "(", "flags": 0}}), "Unrecognized serialized data type"),
    (with_value({**NATIVE, "data": {"type": "quarvane", "data": {"type": 11}}}), "Unrecognized serialized data type"),
    (with_value({**NATIVE, "data": {"type": "quarvane", "data": {"type": 26}}}), "Unrecognized serialized data type"),
    (with_value({**NATIVE, "data": {"type": "quarvane", "data": {"type": 36}}}), "Unrecognized serialized data type"),
    (with_value({**NATIVE, "data": {"type": "quarvane", "data": 5}}), "cannot use at() with number"),
    (with_value({**NATIVE, "data": {"type": "quarvane_ref", "id": "none"}}), "Unrecognized serialized data type"),
    (with_value({"type": 2, "data": [], "properties": None}, top_code=5), "Expected type 'Native', found 'Properties'."),
    (with_value({"type": 2, "data": [{"name": 1, "values": []}]}, top_code=2), "type must be string"),
    (stored({}, [["missing", 5]]), "Native not found in data: missing"),
    (stored({}, [["", 26]]), "Component required, but missing in stored data."),
]


@pytest.mark.parametrize("data, message", BAD_DOCUMENTS)
def test_bad_documents(data, message):
    with pytest.raises(RuntimeError) as info:
        ext._import(byte_repr=data, use_json=True)
    assert message in str(info.value)


def test_failing_python_step_keeps_its_exception():
    data = with_value({**NATIVE, "data": {"type": "dict", "values": [[[1], 2]]}})
    with pytest.raises(TypeError, match="unhashable"):
        ext._import(byte_repr=data, use_json=True)


def test_accepted_oddities():
    # Reading stops after the first complete document; integer-valued forms the writer never
    # produces still read.
    data = with_value({**NATIVE, "data": [3, {"type": "integer", "value": 2.9}, {"type": "integer", "value": True},
                                          {"type": "dict", "values": None}, {"type": "tuple", "values": 5}]})
    assert ext._import(byte_repr=data + b" trailing", use_json=True)[0] == [[3.0, 2, 1, {}, (5.0,)]]
    skipped = stored({}, [["x", 0], ["y", 1], ["z", 36]])
    assert ext._import(byte_repr=skipped, use_json=True)[0] == []


def test_truncated_messagepack_never_crashes():
    data = ext._export({"a": [1, 2.5, "x" * 40, b"y" * 40]}, quarvane.Properties())[1]
    for cut in range(len(data)):
        with pytest.raises(RuntimeError):
            ext._import(byte_repr=data[:cut])
    with pytest.raises(RuntimeError):
        ext._import(byte_repr=data + b"\x00")
    with pytest.raises(RuntimeError, match="nested too deeply"):
        ext._import(byte_repr=b"\x91" * 1000000 + b"\xc0")
    with pytest.raises(RuntimeError):
        ext._import(byte_repr=b"\xdf\xff\xff\xff\xff")


def test_corrupted_bytes_never_crash():
    import random

    rng = random.Random(5)
    for use_json in (True, False):
        data = bytearray(ext._export({"k": [1, (2, "z")], "b": b"q"}, quarvane.Properties(),
                                     use_json=use_json)[1])
        for _ in range(300):
            damaged = bytearray(data)
            for _ in range(rng.randint(1, 4)):
                damaged[rng.randrange(len(damaged))] = rng.randrange(256)
            try:
                ext._import(byte_repr=bytes(damaged), use_json=use_json)
            except (RuntimeError, TypeError, ValueError):
                pass


# ---- Solver-package objects ------------------------------------------------------------------


@pytest.mark.parametrize("use_json", [True, False])
def test_solver_objects_in_values(use_json):
    import simvra

    medium = simvra.Medium(permittivity=2.25)
    box = simvra.Box(center=(0, 0, 0), size=(1, 2, 3))
    value = {"m": medium, "items": [box, 1]}
    back = round_trip(value, use_json=use_json)[0]
    assert back == value and back["m"] is not medium
    body = entry_of(document(value))["data"]["values"][0][1]
    assert body["type"] == "simvra" and body["value"]["model"] == "Medium"


@pytest.mark.parametrize(
    "stored",
    [
        {"type": "simvra", "value": {"model": "os.system", "fields": {}}},
        {"type": "simvra", "value": {"model": "__import__", "fields": {"name": "os"}}},
        {"type": "simvra", "value": "!!!not base64"},
    ],
)
def test_solver_values_are_data_only(stored):
    with pytest.raises(Exception) as info:
        ext._import(byte_repr=with_value({**NATIVE, "data": stored}), use_json=True)
    assert not isinstance(info.value, SystemExit)


def test_solver_object_at_top_level():
    import simvra

    medium = simvra.Medium(permittivity=3.0)
    objects, data = ext._export(medium, use_json=True)
    assert list(objects.values()) == [medium]
    assert ext._import(byte_repr=data, use_json=True)[0] == [medium]


@pytest.mark.parametrize(
    "stored",
    [
        {"type": "simvra", "value": {"model": "os.system", "fields": {}}},
        {"type": "simvra", "value": {"model": "Medium", "fields": 7}},
        {"type": "simvra", "value": "!!!not base64"},
    ],
)
def test_damaged_solver_values_raise_runtime_error(stored):
    # The solver package's own refusal becomes the cause of a RuntimeError.
    with pytest.raises(RuntimeError, match="Invalid store document: ") as info:
        ext._import(byte_repr=with_value({**NATIVE, "data": stored}), use_json=True)
    assert info.value.__cause__ is not None and not isinstance(info.value.__cause__, RuntimeError)
