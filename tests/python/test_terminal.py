"""The Python type Terminal: construction, bounds and moves, copies, comparison and stored forms."""
import copy
import json

import pytest

import quarvane as qv
from quarvane import extension as ext


def test_layer_names_come_from_the_default_technology():
    import subprocess
    import sys

    code = (
        "import quarvane as qv\n"
        "qv.config.default_technology = qv.basic_technology()\n"
        "r = qv.Rectangle(center=(0, 0), size=(1, 1))\n"
        "print(qv.Terminal(routing_layer='WG_CORE', structure=r).routing_layer)\n"
        "try:\n"
        "    qv.Terminal('NOPE', r)\n"
        "except ValueError as e:\n"
        "    print(e)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout == "(2, 0)\nLayer name not found in technology.\n", result.stderr


def box():
    return qv.Rectangle(center=(1, 0.5), size=(2, 1))


def test_construction_and_errors():
    r = box()
    t = qv.Terminal((1, 0), r)
    assert t.routing_layer == (1, 0) and t.structure is r
    with pytest.raises(TypeError, match="^Argument 'structure' must be a 2D structure.$"):
        qv.Terminal((1, 0), 5)
    with pytest.raises(TypeError, match="'routing_layer' cannot be 'None'."):
        qv.Terminal(None, r)
    with pytest.raises(RuntimeError, match=r"Error converting 'routing_layer\[1\]' to positive integer."):
        qv.Terminal((1, "a"), r)
    with pytest.raises(TypeError, match="^'structure' must be a 2D structure.$"):
        t.structure = "x"


def test_bounds_move_the_shared_structure():
    r = box()
    t = qv.Terminal((1, 0), r)
    t.x_min = 10
    assert (t.x_min, t.x_max) == (10, 12) and r.x_min == 10
    t.y_max = 0
    assert (t.y_min, t.y_max) == (-1, 0)
    with pytest.raises(TypeError, match="^'x_mid' must be a number.$"):
        t.x_mid = "a"
    with pytest.raises(TypeError):
        del t.y_min
    assert tuple(t.size()) == (2, 1)
    low, high = t.bounds()
    assert tuple(low) == pytest.approx((10, -1)) and tuple(high) == pytest.approx((12, 0))


def test_mid_is_exact_while_center_truncates():
    # Three database units wide: x from -2 to 1.
    t = qv.Terminal((1, 0), qv.Rectangle(center=(0, 0), size=(3e-5, 2e-5)))
    assert t.x_mid == pytest.approx(-0.5e-5)
    assert tuple(t.center()) == pytest.approx((0, 0))  # -1 / 2 truncates toward zero
    assert str(t) == "Terminal at (0, 0)"
    t.x_mid = -0.5e-5  # target -1 (halves away from zero), from the truncated center 0
    assert t.x_mid == pytest.approx(-1.5e-5)
    assert str(t) == "Terminal at (-1e-05, 0)"


def test_transforms_return_the_terminal():
    r = box()
    t = qv.Terminal((1, 0), r)
    assert t.translate((1, 1)) is t and r.x_min == 1
    assert t.transform(None) is t and r.x_min == 1
    t.mirror()
    assert (r.y_min, r.y_max) == (-2, -1)
    t.rotate(90)
    assert (t.x_min, t.x_max) == pytest.approx((1, 2))
    t.scale(2, center=(1, 0))
    assert t.x_min == pytest.approx(1)
    with pytest.raises(TypeError, match="'axis_origin' cannot be 'None'."):
        t.mirror(axis_origin=None)
    with pytest.raises(TypeError, match="'translation' cannot be 'None'."):
        t.translate(None)


@pytest.mark.parametrize("make, deep", [(lambda t: t.copy(), False), (copy.copy, False),
                                        (lambda t: t.copy(deep=True), True), (copy.deepcopy, True)])
def test_copies(make, deep):
    r = box()
    t = qv.Terminal((1, 0), r)
    t.properties.tag = 1
    c = make(t)
    assert c == t and c._id != t._id and c.properties.tag == 1
    assert (c.structure is r) != deep


def test_comparison_and_text():
    t = qv.Terminal((2, 0), box())
    assert t == qv.Terminal((2, 0), box())
    assert t != qv.Terminal((2, 1), box())
    assert repr(t) == "Terminal(routing_layer=(2, 0), structure=" + repr(t.structure) + ")"
    assert repr(t).startswith("Terminal(routing_layer=(2, 0), structure=Rectangle(center=")
    with pytest.raises(TypeError):
        t < t  # noqa: B015
    with pytest.raises(TypeError):
        hash(t)


def test_svg_draws_the_structure_as_a_terminal():
    svg = qv.Terminal((2, 0), box())._repr_svg_()
    assert svg.startswith("<?xml") and 'class="terminal"' in svg and "<text" not in svg


@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip(use_json):
    r = box()
    t = qv.Terminal((3, 1), r)
    t.properties.note = "n"
    back = ext._import(byte_repr=ext._export(t, use_json=use_json)[1], use_json=use_json)[0][0]
    assert back == t and back.properties.note == b"n" and back.structure is not r


def test_native_file_shares_structures(tmp_path):
    r = box()
    a, b = qv.Terminal((1, 0), r), qv.Terminal((2, 0), r)
    qv.write_qlf(tmp_path / "t.qlf", a, b)
    x, y = qv.load_full_qlf(tmp_path / "t.qlf")
    assert x == a and y == b and x.structure is y.structure


def store_document(body, code=23):
    return json.dumps({"type": 1, "type_version": "0.0", "config": None, "properties": None,
                       "data": {"x": body}, "top_content": [["x", code]]}).encode()


def test_json_reader_refuses_bad_bodies():
    t = qv.Terminal((1, 0), box())
    body = json.loads(ext._export(t, use_json=True)[1])["data"][t._id]
    with pytest.raises(RuntimeError, match="^Expected type 'Terminal', found 'Port'.$"):
        ext._import(byte_repr=store_document(dict(body, type=20)), use_json=True)
    with pytest.raises(RuntimeError, match="structure"):
        ext._import(byte_repr=store_document(dict(body, structure=None)), use_json=True)
    with pytest.raises(RuntimeError, match="routing_layer"):
        ext._import(byte_repr=store_document({k: v for k, v in body.items() if k != "routing_layer"}), use_json=True)
