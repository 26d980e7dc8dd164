import copy
import math
import struct

import pytest

import quarvane as q

RV = q.RandomVariable


def test_type_name():
    assert RV.__module__ == "quarvane.monte_carlo" and RV.__name__ == "RandomVariable"
    assert RV.__text_signature__ == "(name, parent=None, *, value=None, stdev=None, values=None, value_range=None)"
    with pytest.raises(TypeError):
        type("Sub", (RV,), {})


@pytest.mark.parametrize(
    "kwargs, kind, size, value, spec",
    [
        ({"value": 1.0}, "fixed", 1, 1.0, {"value": 1.0}),
        ({"value": 2, "stdev": 0}, "fixed", 1, 2, {"value": 2}),
        ({"value": 0.5, "stdev": 0.01}, "normal", None, None, {"value": 0.5, "stdev": 0.01}),
        ({"values": [7]}, "fixed", 1, 7, {"value": 7}),
        ({"values": [1, 2, 3]}, "discrete", 3, None, {"values": (1, 2, 3)}),
        ({"value_range": [0, 1]}, "uniform", None, None, {"value_range": (0, 1)}),
    ],
)
def test_variants(kwargs, kind, size, value, spec):
    v = RV("x", **kwargs)
    assert v.type == kind and v.size() == size and v.value == value
    assert v.value_spec == spec
    assert v.name == "x" and v.parent is None


def test_normal_spec_keeps_key_order():
    assert list(RV("w", value=0.5, stdev=0.01).value_spec) == ["value", "stdev"]


@pytest.mark.parametrize("stdev, kind", [
    (0, "fixed"), (0.0, "fixed"), (-0.0, "fixed"), (False, "fixed"), (0j, "fixed"), (None, "fixed"),
    (0.1, "normal"), (-1, "normal"), (math.nan, "normal"), (True, "normal"), ("0", "normal"),
])
def test_zero_standard_deviation(stdev, kind):
    assert RV("a", value=1, stdev=stdev).type == kind


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1,), {"value": 1}, TypeError, "Argument 'name' must be a string."),
        (("a", 5), {"value": 1}, TypeError,
         "Argument 'parent' must be None, or a Component, Technology, or Model instance."),
        (("a",), {}, RuntimeError, "One of 'value', 'values', or 'value_range' must be specified."),
        (("a",), {"value": 1, "values": [1, 2]}, RuntimeError,
         "Only one of 'value', 'values', or 'value_range' can be specified."),
        (("a",), {"values": [1, 2], "value_range": [1, 2]}, RuntimeError,
         "Only one of 'value', 'values', or 'value_range' can be specified."),
        (("a",), {"values": [1, 2], "stdev": 1}, RuntimeError, "Argument 'stdev' can only be specified with 'value'."),
        (("a",), {"values": []}, TypeError, "'values' must be a sequence with length greater than 0."),
        (("a",), {"values": 5}, TypeError, "'values' must be a sequence with length greater than 0."),
        (("a",), {"value_range": [1]}, TypeError, "'value_range' must be a sequence with length 2."),
        (("a",), {"value_range": [1, 2, 3]}, TypeError, "'value_range' must be a sequence with length 2."),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        RV(*args, **kwargs)
    assert str(info.value) == message


def test_value_is_keyword_only():
    with pytest.raises(TypeError):
        RV("a", None, 1.0)


def test_failed_reinitialisation_keeps_the_record():
    v = RV("a", value=1)
    identifier = v._id
    with pytest.raises(TypeError):
        v.__init__("b", values=[])
    assert v._id == identifier and v.name == "a"
    v.__init__("b", value=2)
    assert v._id != identifier and v.name == "b"


@pytest.mark.parametrize(
    "kwargs, cdf, expected",
    [
        ({"value": 1.0}, 0.3, 1.0),
        ({"values": (1, 2, 3)}, 0.0, 1),
        ({"values": (1, 2, 3)}, 0.5, 2),
        ({"values": (1, 2, 3)}, 1.0, 3),
        ({"value_range": (2, 4)}, 0.25, 2.5),
        ({"value_range": (4, 2)}, 0.0, 4.0),
        ({"value": 0, "stdev": 1}, 0.5, 0.0),
        ({"value": 0, "stdev": 1}, 0.0, -8.222082216130435),
        ({"value": 0, "stdev": 1}, 1.0, 8.209536151601386),
        ({"value": 10, "stdev": 2}, 0.8413447460685429, 12.0),
        ({"value": 1 + 1j, "stdev": 1}, 0.5, 1 + 1j),
    ],
)
def test_set_by_cdf(kwargs, cdf, expected):
    v = RV("x", **kwargs)
    result = v.set_by_cdf(cdf)
    assert result == pytest.approx(expected, rel=1e-12, abs=1e-12)
    assert v.value == result


def test_discrete_value_is_the_item_itself():
    item = [1, 2]
    v = RV("x", values=(0, item))
    assert v.set_by_cdf(cdf=0.99) is item


@pytest.mark.parametrize("cdf", [-0.01, 1.01, math.nan, math.inf])
def test_cdf_out_of_range_keeps_the_value(cdf):
    v = RV("x", value=0, stdev=1)
    v.set_by_cdf(0.5)
    with pytest.raises(ValueError, match="CDF value out of range 0 - 1."):
        v.set_by_cdf(cdf)
    assert v.value == 0.0


def test_failed_arithmetic_leaves_the_value_empty():
    v = RV("x", value="a", stdev=1.0)
    with pytest.raises(TypeError):
        v.set_by_cdf(0.5)
    assert v.value is None


def test_text_forms():
    assert str(RV("width", value=0.5, stdev=0.01)) == "Normal random variable 'width'"
    assert str(RV("g", values=[1, 2])) == "Discrete random variable 'g'"
    assert str(RV("f", value=1)) == "Fixed random variable 'f'"
    assert str(RV("u", value_range=(0, 1))) == "Uniform random variable 'u'"
    assert repr(RV("width", value=0.5, stdev=0.01)) == "RandomVariable('width', **{'value': 0.5, 'stdev': 0.01})"
    assert repr(RV("x", value_range=[0, 1])) == "RandomVariable('x', **{'value_range': (0, 1)})"


def test_equality():
    a = RV("a", value=0, stdev=1)
    b = RV("a", value=0, stdev=1)
    assert a == b and not (a != b) and a._id != b._id
    a.set_by_cdf(0.3)
    assert a != b
    b.set_by_cdf(0.3)
    assert a == b
    assert RV("a", value=1) != RV("b", value=1)
    assert RV("a", values=[1, 2]) != RV("a", value_range=[1, 2])
    assert (RV("a", value=1) == 3) is False
    with pytest.raises(TypeError):
        RV("a", value=1) < RV("a", value=1)


def test_raising_comparison_counts_as_unequal():
    class Bad:
        def __eq__(self, other):
            raise ValueError("no")

    assert RV("a", value=Bad()) != RV("a", value=Bad())


def test_attributes():
    v = RV("a", value=1)
    v.name = "b"
    assert v.name == "b"
    with pytest.raises(TypeError, match="'name' must be a string."):
        v.name = 3
    with pytest.raises(TypeError, match=r"'parent' must be None, or a Component, Technology, or Model instance."):
        v.parent = "x"
    v.parent = None
    assert v.parent is None
    for attribute in ("name", "parent"):
        with pytest.raises(AttributeError):
            delattr(v, attribute)
    for attribute in ("type", "value_spec", "value"):
        with pytest.raises(AttributeError):
            setattr(v, attribute, 1)
    v.properties.tag = 5
    assert v.properties.tag == 5
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        v.properties = {}
    with pytest.raises(RuntimeError, match="invalid uuid string"):
        v._id = "nope"


def test_copies():
    values = [1, 2]
    v = RV("m", values=(values, 3))
    v.properties.a = 1
    shallow = copy.copy(v)
    deep = copy.deepcopy(v)
    for c in (shallow, deep):
        assert c == v and c._id != v._id and c.name is v.name
        assert len(c.properties) == 0
    assert shallow.value_spec["values"][0] is values
    assert deep.value_spec["values"][0] is not values and deep.value_spec["values"][0] == values
    assert v.__deepcopy__({}) == v


def test_uninitialised_object():
    v = RV.__new__(RV)
    for action in (lambda: v.name, lambda: v.type, lambda: v.size(), lambda: str(v), lambda: v.set_by_cdf(0.5),
                   lambda: copy.copy(v)):
        with pytest.raises(RuntimeError):
            action()


# Native-file round trips.

def test_qlf_round_trip(tmp_path):
    fixed = RV("w", value=1.5)
    fixed.properties.x = 1
    normal = RV("width", value=0.5, stdev=0.01)
    normal.set_by_cdf(0.3)
    discrete = RV("g", values=(1, [2], 3j))
    uniform = RV("u", value_range=(0, 2))
    path = tmp_path / "v.qlf"
    q.write_qlf(path, fixed, normal, discrete, uniform, {"vars": [fixed, discrete]})
    back = q.load_full_qlf(path)
    assert [type(b) for b in back[:4]] == [RV] * 4
    assert back[0] == fixed and back[0].value == 1.5 and back[0].properties.x == 1
    # The current value of a non-fixed variable is not stored.
    assert back[1].value is None and back[1] != normal
    back[1].set_by_cdf(0.3)
    assert back[1] == normal
    assert back[2] == discrete and back[3] == uniform
    assert back[4]["vars"][0] is back[0] and back[4]["vars"][1] is back[2]
    assert all(b.parent is None for b in back[:4])


def test_qlf_body_bytes(tmp_path):
    # Variant byte, name as a length and bytes, then the stored Python value of 1.5.
    path = tmp_path / "v.qlf"
    q.write_qlf(path, RV("w", value=1.5))
    data = path.read_bytes()
    assert b"\x00\x01w" in data
    assert struct.pack("<d", 1.5) in data


def test_lone_surrogate_name_cannot_be_written(tmp_path):
    with pytest.raises(Exception):
        q.write_qlf(tmp_path / "v.qlf", RV("\ud800", value=1))


# Object-store round trips.

def export_json(*values):
    import json

    import quarvane.extension as ext

    objects, data = ext._export(*values, use_json=True)
    return data, json.loads(data)


def test_json_round_trip():
    import quarvane.extension as ext

    fixed = RV("w", value=1.5)
    fixed.properties.t = 1
    discrete = RV("g", values=(1, [2], 3j))
    normal = RV("n", value=0, stdev=2)
    normal.set_by_cdf(0.9)
    data, document = export_json(fixed, {"v": [discrete, normal]})
    stored = document["data"][fixed._id]
    assert stored["variant"] == "Fixed" and stored["name"] == "w" and stored["type"] == 3
    assert stored["type_version"] == "0.0" and stored["properties"] is not None
    loaded, _ = ext._import(byte_repr=data, use_json=True)
    assert loaded[0] == fixed and loaded[0].properties.t == 1
    back_discrete, back_normal = loaded[1]["v"]
    assert back_discrete == discrete
    assert back_normal.value is None and back_normal.type == "normal"


def test_json_properties_null_until_read():
    v = RV("w", value=1)
    _, document = export_json(v)
    assert document["data"][v._id]["properties"] is None
    v.properties
    _, document = export_json(v)
    assert document["data"][v._id]["properties"] is not None


@pytest.mark.parametrize("variant, expected", [("Normal", "normal"), ("normal", "fixed"), (7, "fixed")])
def test_json_variant_names(variant, expected):
    import json

    import quarvane.extension as ext

    v = RV("w", value=0.5, stdev=0.1)
    data, document = export_json(v)
    entry = document["data"][v._id]
    entry["variant"] = variant
    if expected == "fixed":
        entry["value_spec"] = 2.5
    loaded, _ = ext._import(byte_repr=json.dumps(document).encode(), use_json=True)
    assert loaded[0].type == expected
    if expected == "fixed":
        assert loaded[0].value == 2.5


@pytest.mark.parametrize("type_code", [3.0, 3.7, 259])
def test_json_type_code_forms(type_code):
    import json

    import quarvane.extension as ext

    v = RV("w", value=1)
    data, document = export_json(v)
    document["data"][v._id]["type"] = type_code
    loaded, _ = ext._import(byte_repr=json.dumps(document).encode(), use_json=True)
    assert loaded[0] == v


def test_json_damaged_documents_fail_cleanly():
    import json

    import quarvane.extension as ext

    v = RV("w", value=1)
    data, document = export_json(v)
    for damage in ({"properties": None}, {"name": 5}, {"type": "3"}):
        broken = json.loads(data)
        entry = broken["data"][v._id]
        if damage == {"properties": None}:
            del entry["properties"]
        else:
            entry.update(damage)
        with pytest.raises(Exception):
            ext._import(byte_repr=json.dumps(broken).encode(), use_json=True)


def test_invalid_variant_byte_from_a_file(tmp_path):
    path = tmp_path / "v.qlf"
    q.write_qlf(path, RV("w", value=1.5))
    data = bytearray(path.read_bytes())
    at = data.index(b"\x00\x01w")
    data[at] = 9
    path.write_bytes(bytes(data))
    (back,) = q.load_full_qlf(path)
    with pytest.raises(RuntimeError, match="Invalid variable type."):
        back.type
    with pytest.raises(RuntimeError, match="Invalid variable type."):
        repr(back)
    assert str(back) == " random variable 'w'"


@pytest.mark.parametrize("form", ["json", "binary", "qlf"])
def test_variables_made_from_reals_have_no_value_until_set(form, tmp_path):
    # The basic technology makes its thickness variables from two reals; a normal one has no
    # current value, so the technology compares equal to its stored copy.
    import warnings

    import quarvane.extension as ext

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tech = q.basic_technology()
    variables = tech.random_variables
    assert variables and all(v.type == "normal" and v.value is None for v in variables)
    if form == "qlf":
        ext.write_qlf(str(tmp_path / "t.qlf"), tech)
        (loaded,) = ext.load_qlf(str(tmp_path / "t.qlf"), set_config=False)["technologies"]
    else:
        _, data = ext._export(tech, use_json=form == "json")
        loaded = ext._import(byte_repr=data, use_json=form == "json")[0][0]
    assert loaded.random_variables == variables
    assert loaded == tech
