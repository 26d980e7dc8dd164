"""LayerSpec: constructor forms, colour conversion, patterns, attributes, copies, comparison
and stored forms."""
import copy

import numpy as np
import pytest

import quarvane as qv
from quarvane import extension as ext

LayerSpec = ext.LayerSpec

PATTERNS = ["solid", "hollow", "\\", "\\\\", "/", "//", "|", "||", "-", "=", "x", "xx", "+", "++", ".", ":"]


def setter_pattern_message():
    names = [f"'{p}'" for p in PATTERNS]
    return "Argument 'pattern' must be one of " + ", ".join(names[:-1]) + ", or " + names[-1] + "."


def constructor_pattern_message():
    names = [f"'{p}'" for p in PATTERNS]
    names.insert(2, "''")
    return "Argument 'pattern' must be one of " + ", ".join(names[:-1]) + ", or " + names[-1] + "."


@pytest.mark.parametrize(
    "layer, color, expected",
    [
        ((1, 0), None, (255, 25, 25, 24)),
        ((1, 0), "grey", (140, 140, 140, 24)),
        ((1, 0), "gray", (140, 140, 140, 24)),
        ((1, 0), "red", (255, 25, 25, 24)),
        ((2, 0), "red", (225, 184, 184, 24)),
        ((0, 0), None, (46, 76, 107, 24)),
        ((1, 0), "#F0a", (255, 0, 170, 255)),
        ((1, 0), "12345678", (18, 52, 86, 120)),
        ((1, 0), "abcd", (170, 187, 204, 221)),
        ((1, 0), (10, 20, 30), (10, 20, 30, 255)),
        ((1, 0), [10, 20, 30, 40], (10, 20, 30, 40)),
        ((1, 0), (True, 0, 255), (1, 0, 255, 255)),
    ],
)
def test_colors(layer, color, expected):
    spec = LayerSpec(layer, "x", color)
    assert tuple(int(v) for v in spec.color) == expected
    assert spec.color.dtype == np.uint8


@pytest.mark.parametrize(
    "color, error, message",
    [
        ("#12345", ValueError, "String length invalid"),
        ("123456789", ValueError, "String length invalid"),
        ("", ValueError, "String length invalid"),
        ("#12g", ValueError, "Character 'color[2]' is not a valid hexadecimal digit (0-9, a-f, A-F)."),
        ((10, 20, 30, 40, 50), ValueError, "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components."),
        ((10, -1, 30), ValueError, "Component 'color[1]' outside valid range [0-255]."),
        ((10, 256, 30), ValueError, "Component 'color[1]' outside valid range [0-255]."),
        ((10.0, 1, 30), ValueError, "Component 'color[0]' outside valid range [0-255]."),
        ({"r": 1}, ValueError, "Argument 'color' must be a color string or tuple."),
        (5, ValueError, "Argument 'color' must be a color string or tuple."),
    ],
)
def test_bad_colors(color, error, message):
    with pytest.raises(error) as info:
        LayerSpec((1, 0), "x", color)
    assert str(info.value).startswith(message)


def test_color_setter_refuses_names_none_and_numpy_items():
    spec = LayerSpec((1, 0), "x")
    with pytest.raises(ValueError, match=r"Character 'color\[0\]'"):
        spec.color = "red"
    with pytest.raises(ValueError, match="must be a color string or tuple"):
        spec.color = None
    with pytest.raises(ValueError, match=r"Component 'color\[0\]'"):
        spec.color = spec.color
    spec.color = tuple(int(v) for v in spec.color)
    first, second = spec.color, spec.color
    assert first is not second
    first[0] = 0
    assert spec.color[0] == 255


def test_default_and_named_patterns():
    assert LayerSpec((1, 0), "x").pattern == "\\\\"
    assert LayerSpec((0, 0), "x").pattern == "\\"
    assert LayerSpec((16, 0), "x").pattern == "/"
    for name in PATTERNS:
        assert LayerSpec((1, 0), "x", None, name).pattern == name
    with pytest.raises(ValueError) as info:
        LayerSpec((1, 0), "x", None, "XX")
    assert str(info.value) == constructor_pattern_message()
    spec = LayerSpec((1, 0), "x")
    for bad in ["", "XX"]:
        with pytest.raises(ValueError) as info:
            spec.pattern = bad
        assert str(info.value) == setter_pattern_message()
    assert spec.pattern == "\\\\"


@pytest.mark.parametrize(
    "layer, error, message",
    [
        (None, TypeError, "'layer' cannot be 'None'."),
        ((1, -1), RuntimeError, "Error converting 'layer[1]' to positive integer."),
        ((1.0, 0), RuntimeError, "Error converting 'layer[0]' to positive integer."),
        ((np.int64(1), 0), RuntimeError, "Error converting 'layer[0]' to positive integer."),
        ((1, 2, 3), TypeError, "'layer' must be a sequence of 2 non-negative integers or layer name."),
        (5, TypeError, "'layer' must be a sequence of 2 non-negative integers or layer name."),
    ],
)
def test_bad_layers(layer, error, message):
    with pytest.raises(error) as info:
        LayerSpec(layer, "x")
    assert str(info.value) == message


def test_layer_keeps_low_32_bits_and_setters_leave_value_on_failure():
    spec = LayerSpec([2**32 + 5, 1], "x")
    assert spec.layer == (5, 1)
    with pytest.raises(RuntimeError):
        spec.layer = (1, -2)
    assert spec.layer == (5, 1)
    with pytest.raises(TypeError):
        spec.description = 5
    spec.description = "Ünïcode"
    assert spec.description == "Ünïcode"
    for name in ["layer", "description", "color", "pattern", "_id", "properties"]:
        with pytest.raises(TypeError):
            delattr(spec, name)


def test_text_forms():
    spec = LayerSpec((1, 0), "Core", (255, 25, 25, 24), "\\\\")
    assert repr(spec) == 'LayerSpec(layer=(1, 0), description="Core", color="#ff191918", pattern="\\\\")'
    assert str(spec) == "LayerSpec (1, 0)"


def test_comparison_copies_and_identity():
    a = LayerSpec((1, 0), "x")
    b = LayerSpec((1, 0), "x")
    assert a == b and a._id != b._id
    assert not (a != b)
    assert (a == 5) is False
    with pytest.raises(TypeError):
        a < b
    b.description = "y"
    assert a != b
    a.properties.key = 1
    for c in [a.copy(), copy.copy(a), copy.deepcopy(a), a.__deepcopy__(1, 2, x=3)]:
        assert c == a and c._id != a._id
        assert c.properties.key == 1
        c.properties.key = 2
        assert a.properties.key == 1


def test_id_setter():
    spec = LayerSpec((1, 0), "x")
    spec._id = "{0123ABCD-0123-4567-89AB-0123456789AB}"
    assert spec._id == "0123abcd-0123-4567-89ab-0123456789ab"
    spec._id = "0123abcd0123456789ab0123456789ab"
    assert spec._id == "0123abcd-0123-4567-89ab-0123456789ab"
    with pytest.raises(RuntimeError, match="invalid uuid string"):
        spec._id = "0123abcd-01234567-89ab-0123456789ab"
    assert spec._id == "0123abcd-0123-4567-89ab-0123456789ab"


def test_properties_are_copied_on_assignment():
    a = LayerSpec((1, 0), "x")
    b = LayerSpec((2, 0), "y")
    b.properties.v = 1
    a.properties = b.properties
    b.properties.v = 2
    assert a.properties.v == 1
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        a.properties = {}


@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip(use_json):
    spec = LayerSpec((7, 3), "déscription", (255, 0, 0, 128), "xx")
    spec.properties.a = 1
    objects, data = ext._export(spec, use_json=use_json)
    (back,), _ = ext._import(byte_repr=data, use_json=use_json)
    assert back == spec
    assert back.properties.a == 1


def test_native_file_round_trip(tmp_path):
    spec = LayerSpec((7, 3), "", (255, 0, 0, 128), ":")
    path = tmp_path / "l.qlf"
    qv.write_qlf(path, spec, spec)
    (back,) = qv.load_full_qlf(path)
    assert back == spec


def test_one_python_object_per_core_specification():
    technology = qv.basic_technology()
    first = technology.layers["SLAB"]
    assert technology.layers["SLAB"] is first
    first.description = "changed"
    assert technology.layers["SLAB"].description == "changed"
