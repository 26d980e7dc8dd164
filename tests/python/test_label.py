"""The Python type Label: construction, attributes, placement, comparison and copies."""
import copy

import numpy as np
import pytest

import quarvane as qv


def test_defaults():
    label = qv.Label()
    assert label.text == "" and label.origin.tolist() == [0.0, 0.0] and label.anchor == "NW"
    assert label.rotation == 0.0 and label.scaling == 1.0 and label.x_reflection is False


@pytest.mark.parametrize("text, code", [("sw", "SW"), ("Se", "SE"), ("o", "O"), ("N", "N")])
def test_anchor_names_any_case(text, code):
    assert qv.Label("a", anchor=text).anchor == code


@pytest.mark.parametrize("text", ["X", "NNE", ""])
def test_bad_anchor(text):
    message = "Argument 'anchor' must be one of 'NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE'."
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        qv.Label("a", anchor=text)
    label = qv.Label("a", anchor="E")
    with pytest.raises(ValueError):
        label.anchor = text
    assert label.anchor == "E"


@pytest.mark.parametrize(
    "origin, error, message",
    [
        ((1, 2, 3), TypeError, "'origin' must be a sequence of 2 numbers."),
        (("a", 2), RuntimeError, r"Error parsing item 'origin\[0\]'."),
    ],
)
def test_bad_origin(origin, error, message):
    with pytest.raises(error, match=message):
        qv.Label("a", origin)


def test_origin_forms_and_rounding():
    assert qv.Label("a", 1 + 2j).origin.tolist() == [1.0, 2.0]
    assert qv.Label("a", None).origin.tolist() == [0.0, 0.0]
    label = qv.Label("a", (0.123456789, 0))
    assert label.origin[0] == 12346 * 1e-5
    with pytest.raises(TypeError, match="'origin' cannot be 'None'."):
        label.origin = None
    assert label.origin[0] == 12346 * 1e-5


def test_setters_keep_value_on_error():
    label = qv.Label("a", rotation=30)
    with pytest.raises(TypeError):
        label.rotation = "x"
    assert label.rotation == 30
    label.text = "b"
    label.x_reflection = [1]
    assert label.text == "b" and label.x_reflection is True


def test_text_forms():
    label = qv.Label("hi", (1.5, -2), "E", 45, 2, True)
    assert str(label) == 'Label "hi" at (1.5, -2)'
    assert repr(label) == 'Label(text="hi", origin=(1.5, -2), anchor=E, rotation=45, scaling=2, x_reflection=True)'


@pytest.mark.parametrize(
    "method, args, origin, rotation, reflected",
    [
        ("transform", dict(rotation=90), (-2e-5, 1e-5), 90, False),
        ("transform", dict(rotation=-270), (-2e-5, 1e-5), -270, False),
        ("transform", dict(x_reflection=True), (1e-5, -2e-5), 0, True),
        ("rotate", dict(rotation=180, center=(1e-5, 0)), (1e-5, -2e-5), 180, False),
        ("scale", dict(scaling=2, center=(1e-5, 0)), (1e-5, 4e-5), 0, False),
        ("mirror", dict(), (1e-5, -2e-5), 0, True),
        ("translate", dict(translation=(1, 1)), (1.00001, 1.00002), 0, False),
    ],
)
def test_placement_methods(method, args, origin, rotation, reflected):
    label = qv.Label("a", (1e-5, 2e-5))
    assert getattr(label, method)(**args) is label
    assert np.allclose(label.origin, origin, rtol=0, atol=1e-12)
    assert label.rotation == rotation and label.x_reflection is reflected


def test_reflection_negates_rotation():
    label = qv.Label("a", (3e-5, 4e-5), rotation=30)
    label.transform(x_reflection=True)
    assert label.rotation == -30 and np.allclose(label.origin, [3e-5, -4e-5], atol=1e-12)


def test_mirror_without_endpoint_uses_one_database_unit():
    label = qv.Label("a", (3, 0))
    label.mirror(axis_origin=(0, 5))
    explicit = qv.Label("a", (3, 0))
    explicit.mirror((1e-5, 0), (0, 5))
    micrometre = qv.Label("a", (3, 0))
    micrometre.mirror((1, 0), (0, 5))
    assert label.origin.tolist() == explicit.origin.tolist() and label.x_reflection is True
    assert not np.allclose(label.origin, micrometre.origin, atol=0.1)
    same = qv.Label("a", (1, 1))
    same.mirror((2, 2), (2, 2))
    assert same.origin.tolist() == [1.0, 1.0] and same.x_reflection is False


def test_equality():
    a = qv.Label("t", (1, 2), rotation=0)
    assert a == qv.Label("t", (1, 2), rotation=360)
    assert a != qv.Label("t", (1, 2), scaling=1 + 1e-15)
    assert a != "t" and not (a == 1)
    with pytest.raises(TypeError):
        a < a
    with pytest.raises(TypeError):
        hash(a)


def test_copies_are_equal_and_independent():
    label = qv.Label("t", (1, 2))
    label.add_gds_property(1, "a")
    for other in (label.copy(), copy.copy(label), copy.deepcopy(label)):
        assert other == label and other is not label and other._id != label._id
        assert other.properties is not label.properties
    other = label.copy()
    other.text = "u"
    assert label.text == "t"


def test_gds_property_twice():
    label = qv.Label("t")
    label.add_gds_property(1, "a")
    label.add_gds_property(1, "a")
    assert len(label.properties.S_GDS_PROPERTY) == 2


def test_id_forms():
    label = qv.Label()
    label._id = "{0123456789ABCDEF0123456789ABCDEF}"
    assert label._id == "01234567-89ab-cdef-0123-456789abcdef"
    with pytest.raises(RuntimeError, match="invalid uuid string"):
        label._id = "0123456789abcdef-0123-4567-89ab-cdef01234567"
