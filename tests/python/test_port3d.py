"""The Python types GaussianPort and FiberPort: construction, attributes, copies, tests,
Gaussian fields and the stored forms of 3D ports."""
import copy
import json
import math

import numpy as np
import pytest

import quarvane as qv
from quarvane import extension as ext


def gaussian(**kwargs):
    return qv.GaussianPort((0, 0, 0), (1, 0, 0), 2, **kwargs)


def fiber(cross_section=(), **kwargs):
    return qv.FiberPort((0, 0, 0), (0, 0, -1), (2, 2), (-1, 1), cross_section, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (((0, 0, 0), (0, 0, 0), 1), {}, ValueError, "Argument 'input_vector' must have non-negligible length."),
        (((0, 0, 0), (1, 0, 0), 0), {}, ValueError, "Argument 'waist_radius' must be positive."),
        (((0, 0, 0), (1, 0, 0), float("inf")), {}, ValueError, "Argument 'waist_radius' must be positive."),
        (((0, 0, 0), (1, 0, 0), float("nan")), {}, ValueError, "Argument 'waist_radius' must be positive."),
        (((0, 0, 0), (1, 0, 0), 1), {"waist_position": 1, "waist_distance": 1}, RuntimeError,
         "Only one of 'waist_position' and 'waist_distance' must be specified."),
        (((0, 0, 0), (1, 0, 0), 1), {"field_tolerance": 0}, ValueError,
         "Argument 'field_tolerance' must be strictly between 0 and 1."),
        (((0, 0, 0), (1, 0, 0), 1), {"field_tolerance": 1}, ValueError,
         "Argument 'field_tolerance' must be strictly between 0 and 1."),
        (("abc", (1, 0, 0), 1), {}, TypeError, "'center' must be a sequence of 3 numbers."),
        (((1, "a", 2), (1, 0, 0), 1), {}, RuntimeError, r"Error parsing item 'center\[1\]'."),
        ((None, (1, 0, 0), 1), {}, TypeError, "'center' cannot be 'None'."),
    ],
)
def test_gaussian_construction_errors(args, kwargs, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        qv.GaussianPort(*args, **kwargs)


@pytest.mark.parametrize("value", [float("inf"), float("nan"), 0.0])
def test_a_refused_waist_radius_leaves_the_port_as_it_was(value):
    g = gaussian()
    with pytest.raises(ValueError, match="^Argument 'waist_radius' must be positive.$"):
        g.waist_radius = value
    assert g.waist_radius == 2


@pytest.mark.parametrize(
    "vector, distance, position",
    [((0, 0, -1), 2, 2.0), ((0, 0, 1), 2, -2.0), ((1, -1, 0), 3, -3.0)],
)
def test_waist_distance_counts_along_the_dominant_axis(vector, distance, position):
    g = qv.GaussianPort((0, 0, 0), vector, 1, waist_distance=distance)
    assert g.waist_position == position and g.waist_distance == distance
    g.waist_distance = 2 * distance
    assert g.waist_position == 2 * position


def test_gaussian_attributes():
    g = qv.GaussianPort((0.00074, -0.00025, 0.00026), (0, 0, 2), 1.5, 0.5, 10, 0.5)
    assert tuple(g.center) == pytest.approx((0.0005, 0, 0.0005))
    assert tuple(g.input_vector) == (0, 0, 1)
    assert (g.waist_radius, g.waist_position, g.polarization_angle, g.field_tolerance) == (1.5, 0.5, 10, 0.5)
    assert (g.classification, g.num_modes, g.added_solver_modes) == ("optical", 1, 0)
    with pytest.raises(TypeError):
        g.polarization_angle = "a"
    with pytest.raises(TypeError, match="'center' must be a sequence of 3 numbers."):
        g.center = (1, 2)
    with pytest.raises(ValueError, match="must be positive"):
        g.waist_radius = -1
    with pytest.raises(ValueError, match="non-negligible"):
        g.input_vector = (0, 0, 0)
    assert g.polarization_angle == 10 and g.waist_radius == 1.5 and tuple(g.center)[0] == pytest.approx(0.0005)
    g.center = (1, 2, 3)
    assert tuple(g.center) == pytest.approx((1, 2, 3))


def test_text_forms():
    g = qv.GaussianPort((0, 0, 1), (0, 0, -1), 5)
    assert str(g) == "GaussianPort at (0, 0, 1)"
    assert repr(g) == ("GaussianPort((0, 0, 1), (0, 0, -1), waist_radius=5, waist_position=0, polarization_angle=0, "
                       "field_tolerance=0.001)")
    assert repr(fiber()).startswith("FiberPort((0, 0, 0), (0, 0, -1), size=(2, 2), extrusion_limits=(-1, 1), "
                                    "cross_section=[], ")


def test_tests_reflection_and_comparison():
    g = gaussian(waist_position=1, polarization_angle=20)
    r = g.reflected()
    assert tuple(r.input_vector) == (-1, 0, 0) and r.waist_position == -1 and r.polarization_angle == -20
    assert r._id != g._id and type(r) is qv.GaussianPort
    assert g.is_connected_to(r) and not g.matches(r)
    assert g.matches(gaussian(waist_position=1, polarization_angle=380, field_tolerance=0.5))
    assert g != gaussian(waist_position=1, polarization_angle=20, field_tolerance=0.5)
    assert g == g.copy() and g.copy()._id != g._id
    assert g.matches(qv.Port((0, 0), 0, qv.PortSpec("s", 1, (0, 1)))) is False
    assert g.matches(fiber()) is False and fiber().is_connected_to(g) is False
    assert qv.Port((0, 0), 0, qv.PortSpec("s", 1, (0, 1))).matches(g) is False
    with pytest.raises(TypeError, match="^Argument 'port' must be an instance of one of the port classes.$"):
        g.matches(5)
    with pytest.raises(TypeError):
        g < g  # noqa: B015
    with pytest.raises(TypeError):
        hash(g)
    assert (g == 1) is False


@pytest.mark.parametrize("make, deep", [(lambda p: p.copy(), False), (copy.copy, False),
                                        (lambda p: p.copy(deep=True), True), (copy.deepcopy, True)])
def test_fiber_copies(make, deep):
    r = qv.Rectangle(center=(0, 0), size=(1, 1))
    f = fiber([(r, 1.5), (r, 2.0)])
    f.properties.x = 1
    c = make(f)
    assert c == f and c._id != f._id and c.properties.x == 1
    (a, _), (b, _) = c.cross_section
    assert a is b
    assert (a is r) != deep


def test_fiber_construction_rules():
    with pytest.raises(ValueError, match="^The lower 'extrusion_limit' must be negative"):
        qv.FiberPort((0, 0, 0), (1, 0, 0), (2, 2), (0, 1))
    with pytest.raises(ValueError, match="^The upper 'extrusion_limit' must be positive"):
        qv.FiberPort((0, 0, 0), (1, 0, 0), (2, 2), (-1, 0))
    with pytest.raises(ValueError, match="^Argument 'num_modes' must be positive.$"):
        fiber(num_modes=0)
    with pytest.raises(ValueError, match="^Argument 'added_solver_modes' cannot be negative.$"):
        fiber(added_solver_modes=-1)
    with pytest.raises(ValueError, match="^Argument 'polarization' must be '', 'TE', 'TM', or None.$"):
        fiber(polarization="Te")
    assert fiber(polarization="te").polarization == "TE"
    assert fiber(polarization="None").polarization == "" and fiber(polarization=None).polarization == ""
    f = qv.FiberPort((0, 0, 0), (1, 0, 0), (-2, 3), 1j * 2 - 1)
    assert tuple(f.size) == pytest.approx((2, 3)) and tuple(f.extrusion_limits) == pytest.approx((-1, 2))
    f.size = (-2, 3)
    assert tuple(f.size) == pytest.approx((-2, 3))
    assert tuple(qv.FiberPort((0, 0, 0), (1, 0, 0), 2 + 3j, (-1, 1)).size) == pytest.approx((2, 3))


def test_fiber_counts_and_cross_section():
    f = fiber()
    with pytest.raises(ValueError, match="^Value out of range.$"):
        f.num_modes = 0
    f.num_modes = 4294967295
    assert f.num_modes == 4294967295
    with pytest.raises(ValueError, match="^Value out of range.$"):
        f.added_solver_modes = -1
    r = qv.Rectangle(center=(0, 0), size=(1, 1))
    f.cross_section = [(r, 2.0)]
    with pytest.raises(TypeError, match=r"^Argument 'cross_section' must be a sequence of '\(structure, medium\)' "):
        f.cross_section = None
    with pytest.raises(TypeError, match=r"^Argument 'cross_section\[0\]' must be a sequence with"):
        f.cross_section = [(r,)]
    with pytest.raises(TypeError, match=r"^Argument 'cross_section\[1\]\[0\]' must be a 2D structure.$"):
        f.cross_section = [(r, 1.0), (5, 1.0)]
    assert f.cross_section == [(r, 2.0)] and f.cross_section[0][0] is r
    r.size = (3, 3)
    assert tuple(f.cross_section[0][0].size) == pytest.approx((3, 3))
    assert fiber([]).cross_section == [] and fiber(()).cross_section == []


def test_fiber_subclass_compares_as_fiber():
    class Sub(qv.FiberPort):
        pass

    s = Sub((0, 0, 0), (0, 0, -1), (2, 2), (-1, 1))
    assert s == fiber() and fiber() == s and fiber().matches(s)


def test_fiber_reflection_mirrors_the_cross_section():
    r = qv.Rectangle(center=(1, 0), size=(1, 1))
    f = fiber([(r, 1.0)])
    (m, _), = f.reflected().cross_section
    assert m.x_min == pytest.approx(-1.5) and r.x_min == pytest.approx(0.5)


def test_fields_shapes_and_values():
    g = qv.GaussianPort((0, 0, 0), (0, 0, 1), 2, polarization_angle=90)
    amplitude, e0, h0, e, h = g.fields([0, 1, 2], 0, 0, [1.9e14, 2e14], medium=[2.25, 2.25])
    assert amplitude.shape == (3, 2) and amplitude.dtype == np.complex128
    assert np.allclose(amplitude[0], 1) and np.all(np.abs(amplitude[1:]) < 1)
    assert e0.shape == (2,) and np.allclose(e0 / h0, 376.73031366685353 / 1.5)
    assert np.allclose(e, (0, 1, 0)) and np.allclose(h, np.cross((0, 0, 1), e))
    assert g.fields(0, 0, 0, 2e14)[0].shape == (1, 1)
    with pytest.raises(RuntimeError, match="^Arguments 'x', 'y', and 'z' must have the same size.$"):
        g.fields([0, 1], [0, 1, 2], 0, 2e14)
    with pytest.raises(RuntimeError, match="^Argument 'y' cannot be empty.$"):
        g.fields(0, [], 0, 2e14)
    with pytest.raises(RuntimeError, match="^Arguments 'frequency' and 'medium' must have the same size.$"):
        g.fields(0, 0, 0, [1e14, 2e14, 3e14], medium=[1, 2])


def test_fields_match_the_formula_in_numpy():
    w0, zw, f, eps = 2.5, 1.0, 2e14, 2.0
    g = qv.GaussianPort((1, 2, 3), (0, 1, 0), w0, zw)
    rng = np.random.default_rng(3)
    x, y, z = (rng.uniform(-5, 5, 50) + c for c in (1, 2, 3))
    amplitude = g.fields(x, y, z, f, eps)[0][:, 0]
    zb = (y - 2) * 1e5
    rho = np.sqrt((x - 1) ** 2 + (z - 3) ** 2) * 1e5
    k = 2 * np.pi * f * np.sqrt(eps) / 2.99792458e19
    d = zb - zw * 1e5
    zr = 0.5 * (w0 * 1e5) ** 2 * k
    w = w0 * 1e5 * np.sqrt((d / zr) ** 2 + 1)
    phase = (zb + 0.5 * rho ** 2 * d / (d ** 2 + zr ** 2)) * k - (np.arctan(d / zr) + np.arctan(zw * 1e5 / zr))
    expected = (w0 * 1e5 / w) * np.exp(-(rho / w) ** 2) * np.exp(1j * phase)
    assert np.allclose(amplitude, expected, rtol=1e-12, atol=1e-14)


def test_field_values_do_not_depend_on_the_points_sharing_the_call():
    g = qv.GaussianPort((1, 2, 3), (0.3, 1, 0.2), 2.5, 1.0, polarization_angle=20)
    rng = np.random.default_rng(7)
    x, y, z = (rng.uniform(-5, 5, 3000) + c for c in (1, 2, 3))
    frequencies = [1.9e14, 2e14]
    whole = g.fields(x, y, z, frequencies)[0]
    for first, count in [(0, 7), (0, 1), (4, 3), (2999, 1), (5, 6), (1001, 4)]:
        part = g.fields(x[first:first + count], y[first:first + count], z[first:first + count], frequencies)[0]
        # Bit for bit: one kernel serves every point.
        assert np.array_equal(part, whole[first:first + count]), (first, count)


def test_fields_refuse_unbounded_requests():
    big = np.zeros(20000)
    with pytest.raises(MemoryError, match="^Unable to create return array.$"):
        gaussian().fields(big, 0, 0, np.full(20000, 2e14))


@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip(use_json):
    r = qv.Rectangle(center=(0, 0), size=(1, 1))
    f = fiber([(r, 2.0), (r, 3.0)], polarization="TM", num_modes=2, target_neff=1.4)
    g = gaussian(waist_position=-1, polarization_angle=15)
    g.properties.name = "g"
    back_g, back_f = ext._import(byte_repr=ext._export(g, f, use_json=use_json)[1], use_json=use_json)[0]
    assert back_g == g and back_f == f and back_g.properties.name == b"g"
    assert type(back_f) is qv.FiberPort and back_f.polarization == "TM"


def test_native_file_round_trip(tmp_path):
    r = qv.Rectangle(center=(0, 0), size=(1, 1))
    f = fiber([(r, 2.0), (r, 2.0)])
    f.extrusion_limits = (-3, 4)
    qv.write_qlf(tmp_path / "f.qlf", f, gaussian())
    back_f, back_g = qv.load_full_qlf(tmp_path / "f.qlf")
    assert back_f == f and back_g == gaussian()
    (a, _), (b, _) = back_f.cross_section
    assert a is b  # the shared structure was written once


FIBER_CODE, GAUSSIAN_CODE = 21, 22


@pytest.mark.parametrize("record, listed", [(FIBER_CODE, FIBER_CODE), (FIBER_CODE, GAUSSIAN_CODE),
                                            (GAUSSIAN_CODE, FIBER_CODE)])
def test_native_body_kind_decides_the_port_class(tmp_path, record, listed):
    import struct

    path = tmp_path / "g.qlf"
    qv.write_qlf(path, gaussian())
    data = bytearray(path.read_bytes())
    # Type byte, no properties, center (0, 0, 0), input vector starting with 1.0.
    at = bytes(data).index(bytes([GAUSSIAN_CODE, 0, 0, 0, 0]) + struct.pack("<d", 1.0))
    assert at < 128  # its location is one varint byte in the tables at the end
    data[at] = record
    entry = bytes([at, GAUSSIAN_CODE])
    tail = bytes(data).index(entry, at + 5)
    while tail >= 0:
        data[tail + 1] = listed
        tail = bytes(data).find(entry, tail + 2)
    path.write_bytes(bytes(data))
    (back,) = qv.load_full_qlf(path)
    assert isinstance(back, qv.GaussianPort) and back == gaussian()


def store_document(body, code):
    return json.dumps({"type": 1, "type_version": "0.0", "config": None, "properties": None,
                       "data": {"x": body}, "top_content": [["x", code]]}).encode()


def test_json_reader():
    g = gaussian()
    body = json.loads(ext._export(g, use_json=True)[1])["data"][g._id]
    back = ext._import(byte_repr=store_document(dict(body, input_vector=[0, 0, 2]), 22), use_json=True)[0][0]
    assert tuple(back.input_vector) == (0, 0, 1)
    with pytest.raises(RuntimeError, match="^Expected type 'FiberPort' or 'GaussianPort', found 'Port'.$"):
        ext._import(byte_repr=store_document(dict(body, type=20), 22), use_json=True)
    f = fiber(polarization="TE")
    body = json.loads(ext._export(f, use_json=True)[1])["data"][f._id]
    for bad in ("XY", 5):
        back = ext._import(byte_repr=store_document(dict(body, polarization=bad), 21), use_json=True)[0][0]
        assert back.polarization == ""
    assert body["cross_section"] == []


def test_damaged_native_files_never_crash(tmp_path):
    r = qv.Rectangle(center=(0, 0), size=(1, 1))
    spec = qv.PortSpec("s", 2, (-1, 1), path_profiles=[(0.5, 0.2, (1, 0))])
    objects = [fiber([(r, 2.0)]), gaussian(), qv.Port((1, 2), 30, spec, bend_radius=1), qv.Terminal((1, 0), r)]
    path = tmp_path / "all.qlf"
    qv.write_qlf(path, *objects)
    data = path.read_bytes()
    assert list(qv.load_full_qlf(path)) == objects
    damaged = tmp_path / "damaged.qlf"
    # Every byte of the records, in turn, replaced by 0xFF or cut off there.
    for position in range(26, len(data)):
        for candidate in (data[:position] + b"\xff" + data[position + 1:], data[:position]):
            damaged.write_bytes(candidate)
            try:
                qv.load_full_qlf(damaged)
            except (RuntimeError, ValueError, TypeError, MemoryError):
                pass
