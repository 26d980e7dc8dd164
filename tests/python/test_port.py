"""The Python type Port: construction, attributes, copies, comparison, connection tests and the
stored forms of planar ports."""
import copy
import json
import math
import warnings

import pytest

import quarvane as qv
from quarvane import extension as ext


def fresh(code):
    """Runs code in a fresh interpreter, where the default technology is not yet set."""
    import subprocess
    import sys

    result = subprocess.run([sys.executable, "-c", "import quarvane as qv, warnings\n" + code], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def strip():
    return qv.PortSpec("Strip", 2.25, (-1, 1), path_profiles=[(0.5, 0, (2, 0)), (2.5, 0, (1, 0))])


def asymmetric():
    return qv.PortSpec("off", 2, (-1, 1), path_profiles=[(0.5, 0.3, (1, 0))])


def electrical():
    return qv.PortSpec("wire", 2, (-1, 1), path_profiles={"s": (0.5, 0, (1, 0))}, voltage_path=[(0, 0), (0, 1)])


def test_construction_by_name_shares_the_technology_spec():
    out = fresh(
        "qv.config.default_technology = tech = qv.basic_technology()\n"
        "p = qv.Port((1, 2), 0, 'Strip')\n"
        "print(p.spec is tech.ports['Strip'])\n"
        "try:\n"
        "    qv.Port((0, 0), 0, 'Missing')\n"
        "except ValueError as e:\n"
        "    print(e)\n"
    )
    assert out == "True\nPort specification name not found in technology.\n"


def test_construction_defaults_and_errors():
    p = qv.Port((1, 2), 0, strip())
    assert (p.extended, p.inverted, p.bend_radius) == (True, False, 0)
    assert p.classification == "optical" and p.num_modes == 1 and p.added_solver_modes == 0
    with pytest.raises(TypeError, match=r"^Argument 'spec' must be a PortSpec instance or name.$"):
        qv.Port((0, 0), 0, 5)
    with pytest.raises(TypeError, match="'center' cannot be 'None'."):
        qv.Port(None, 0, strip())


@pytest.mark.parametrize(
    "center, direction, expected",
    [
        ((0.00149, 0.00149), 0, (0.001, 0.0015)),
        ((0.00149, 0.00149), 90, (0.0015, 0.001)),
        ((0.00149, 0.00149), 45, (0.0015, 0.0015)),
        ((0.0015, -0.00025), 180, (0.002, 0.0)),
        ((-0.00051, -0.00026), -180, (-0.001, -0.0005)),
        ((0.00149, 0.00149), 450, (0.0015, 0.001)),
        # Halves of a database unit go away from zero before the grid rule applies.
        ((0.000025, 0), 90.5, (0.0, 0.0)),
        ((2.5e-5, 0.0), 0, (0.0, 0.0)),
    ],
)
def test_center_follows_the_grid_rule(center, direction, expected):
    p = qv.Port(center, direction, strip())
    assert tuple(p.center) == pytest.approx(expected, abs=1e-12)
    p.center = center  # the setter snaps the same way
    assert tuple(p.center) == pytest.approx(expected, abs=1e-12)


def test_rounding_halves_away_from_zero(restore_config):
    restore_config.grid = 4e-5  # 4 database units: half grid 2
    p = qv.Port((2.5e-5, 0), 45, strip())
    assert tuple(p.center) == pytest.approx((4e-5, 0))  # 3 before snapping, not 2
    p.bend_radius = 5e-6
    assert p.bend_radius == 1e-05


@pytest.mark.parametrize("direction", [math.inf, -math.inf, math.nan])
def test_non_finite_directions_are_refused(direction):
    with pytest.raises(ValueError, match=r"^'input_direction' must be a finite number\.$"):
        qv.Port((0, 0), direction, strip())
    p = qv.Port((0, 0), 10, strip())
    with pytest.raises(ValueError, match=r"^'input_direction' must be a finite number\.$"):
        p.input_direction = direction
    assert p.input_direction == 10


def test_axis_aligned_plane_of_huge_directions():
    # Reducing the angle one full turn at a time never ended for these; run apart so a hang
    # fails the test instead of the suite.
    out = fresh("""
s = qv.PortSpec("s", 1, (0, 1))
def plane(d):
    center, size, sign, theta, phi = qv.Port((0, 0), d, s)._axis_aligned_properties()
    return sign, round(theta, 9), phi
for d in (1e20, 1e300, -1e300, 2.0**60 + 180):
    sign, theta, phi = plane(d)
    assert 0 <= theta <= 180 and phi in (0, 180), (d, theta, phi)
# Half turns away from the normal stay where the turn-by-turn reduction left them.
for d, same in ((540, 180), (-540, -180), (900, 180), (725.5, 5.5), (-1074.5, 5.5)):
    assert plane(d) == plane(same), (d, plane(d), plane(same))
print("ok")
""")
    assert out.strip() == "ok"


def test_attribute_failures_leave_values_unchanged():
    p = qv.Port((0, 0), 10, strip())
    with pytest.raises(TypeError):
        p.input_direction = "north"
    assert p.input_direction == 10
    with pytest.raises(TypeError, match=r"^'spec' cannot be an electrical port specification.$"):
        p.spec = electrical()
    with pytest.raises(TypeError, match=r"^Argument 'spec' must be an instance of PortSpec.$"):
        p.spec = "Strip"
    assert p.spec.description == "Strip"
    e = qv.Port((0, 0), 0, electrical())
    assert e.classification == "electrical"
    with pytest.raises(TypeError, match=r"^'spec' must be an electrical port specification.$"):
        e.spec = asymmetric()
    with pytest.raises(TypeError):
        del p.center
    with pytest.raises(TypeError):
        p.center = (1, 2, 3)
    with pytest.raises(ValueError):
        p.bend_radius = math.inf
    p.extended = 0
    p.inverted = [1]
    assert (p.extended, p.inverted) == (False, True)


def test_text_forms():
    spec = asymmetric()
    p = qv.Port((1.5, -2), 90, spec, bend_radius=20)
    assert str(p) == 'Port at (1.5, -2) at 90 deg with spec "off"'
    assert repr(p) == (f"Port(center=(1.5, -2), input_direction=90, spec={spec!r}, extended=True, inverted=False,"
                       " bend_radius=20)")


def test_comparison_and_hashing():
    spec = asymmetric()
    a = qv.Port((0, 0), 10, spec)
    assert a == qv.Port((0, 0), 370, spec)
    assert a != qv.Port((0, 0), 10, spec, inverted=True)
    assert (a == 1) is False and (a != 1) is True
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < a  # noqa: B015


@pytest.mark.parametrize("make", [lambda p: p.copy(), copy.copy, lambda p: p.copy(deep=True), copy.deepcopy])
def test_copies(make):
    p = qv.Port((1, 0), 0, asymmetric(), bend_radius=3)
    p.properties.note = "x"
    c = make(p)
    deep = make is copy.deepcopy or c.spec is not p.spec
    assert c == p and c is not p and c._id != p._id
    assert c.properties.note == b"x"
    assert (c.spec is p.spec) != deep
    assert c.spec == p.spec
    if make is copy.deepcopy:
        assert c.spec is not p.spec


def test_connection_tests():
    spec = asymmetric()
    a = qv.Port((0, 0), 0, spec)
    assert a.matches(a) and not a.is_connected_to(a)
    assert not a.is_connected_to(qv.Port((0, 0), 180, spec))
    assert a.is_connected_to(qv.Port((0, 0), 180, spec, inverted=True))
    assert a.can_connect_to(qv.Port((5, 5), 33, spec, inverted=True))
    assert not a.can_connect_to(qv.Port((5, 5), 33, spec))
    # Half a grid step apart.
    assert not a.is_connected_to(qv.Port((0, 0.0005), 180, spec, inverted=True))
    e = qv.Port((0, 0), 180, electrical())
    assert not (a.matches(e) or a.is_connected_to(e) or a.can_connect_to(e))
    with pytest.raises(TypeError, match=r"^Argument 'port' must be an instance of one of the port classes.$"):
        a.matches(1)


def test_properties_and_id():
    p = qv.Port((0, 0), 0, strip())
    doc = json.loads(ext._export(p, use_json=True)[1])
    assert doc["data"][p._id]["properties"] is None
    bag = p.properties
    assert p.properties is bag
    doc = json.loads(ext._export(p, use_json=True)[1])
    assert doc["data"][p._id]["properties"]["type"] == 2
    p._id = "{0123456789ABCDEF0123456789abcdef}"
    assert p._id == "01234567-89ab-cdef-0123-456789abcdef"
    with pytest.raises(RuntimeError, match="^invalid uuid string$"):
        p._id = "0123"
    with pytest.raises(TypeError, match="^Value must be an instance of 'Properties'.$"):
        p.properties = {}


def test_terminals_of_the_spec():
    named = qv.PortSpec("pads", 20, (-1, 1), path_profiles={"gnd": (2, -5, (3, 0)), "sig": (1, 0, (4, 0))},
                        voltage_path=[(0, 0), (0, 1)])
    p = qv.Port((10, 0), 90, named, inverted=True)
    terminals = p.terminals()
    assert sorted(terminals) == ["gnd", "sig"]
    gnd = terminals["gnd"]
    assert gnd.routing_layer == (3, 0)
    # Across the guide at the negated offset of an inverted port: the left of a guide entering
    # along +y is -x, so the offset +5 lands at x 5.
    assert (gnd.x_min, gnd.x_max, gnd.y_min, gnd.y_max) == pytest.approx((4, 6, 0, 0))
    p.inverted = False
    assert p.terminals("gnd").x_mid == pytest.approx(15)
    assert p.terminals("sig").routing_layer == (4, 0)
    assert p.terminals(name="missing") is None
    assert qv.Port((0, 0), 0, strip()).terminals() == {}


@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip(use_json, restore_config):
    p = qv.Port((1.23, 4.5), 0, asymmetric(), extended=False, inverted=True, bend_radius=-3)
    p.properties.tag = 7
    data = ext._export(p, [p, p], use_json=use_json)[1]
    back, nested = ext._import(byte_repr=data, use_json=use_json)[0]
    assert back == p and back is not p and back.properties.tag == 7
    assert nested[0] == p
    # The center is snapped again with the grid in force when reading.
    restore_config.grid = 0.1
    back = ext._import(byte_repr=ext._export(p, use_json=use_json)[1], use_json=use_json)[0][0]
    assert tuple(back.center) == pytest.approx((1.2, 4.5))


def test_native_file_round_trip(tmp_path):
    spec = asymmetric()
    a = qv.Port((1, 2), 0, spec, bend_radius=-0.003)
    b = qv.Port((3, 4), 180, spec)
    qv.write_qlf(tmp_path / "p.qlf", a, b)
    back = qv.load_full_qlf(tmp_path / "p.qlf")
    assert list(back) == [a, b]
    assert back[0].spec is back[1].spec  # one PortSpec object, written once


def store_document(body, code=20):
    return json.dumps({"type": 1, "type_version": "0.0", "config": None, "properties": None,
                       "data": {"x": body}, "top_content": [["x", code]]}).encode()


def test_json_reader_checks_flags_and_types():
    p = qv.Port((0, 0), 0, asymmetric())
    doc = json.loads(ext._export(p, use_json=True)[1])
    body = doc["data"][p._id]
    good = dict(body, extended=1)
    assert ext._import(byte_repr=store_document(good), use_json=True)[0][0] == p
    with pytest.raises(RuntimeError, match="Expected integer 0 or 1."):
        ext._import(byte_repr=store_document(dict(body, extended=True)), use_json=True)
    with pytest.raises(RuntimeError, match="Expected type 'Port', found 'Terminal'."):
        ext._import(byte_repr=store_document(dict(body, type=23)), use_json=True)
    with pytest.raises(RuntimeError, match="center"):
        ext._import(byte_repr=store_document({k: v for k, v in body.items() if k != "center"}), use_json=True)
    with pytest.raises(RuntimeError):
        ext._import(byte_repr=store_document(dict(body, center=[2 ** 63 - 1, 0])), use_json=True)


def test_reinitialisation_and_wrapper_identity():
    spec = strip()
    p = qv.Port((0, 0), 0, spec)
    old_id = p._id
    p.__init__((1, 0), 90, spec, bend_radius=2)
    assert p._id != old_id and p.input_direction == 90 and p.bend_radius == 2
    # The spec getter hands out the one wrapper of the shared spec.
    assert p.spec is spec and p.copy().spec is spec
    doc = json.loads(ext._export(p, use_json=True)[1])
    body = dict(doc["data"][p._id], input_direction=True)
    assert ext._import(byte_repr=store_document(body), use_json=True)[0][0].input_direction == 1.0
