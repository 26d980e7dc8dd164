import numpy
import pytest

import quarvane as q

simvra = pytest.importorskip("simvra")


@pytest.fixture
def strip():
    return q.basic_technology().ports["Strip"]


@pytest.mark.parametrize(
    "direction, axis, sign, theta, phi",
    [(0, 0, "+", 0, 0), (90, 1, "+", 0, 180), (180, 0, "-", 0, 0), (270, 1, "-", 0, 180), (45, 0, "+", 45, 0),
     (30, 0, "+", 30, 0), (-30, 0, "+", 30, 180), (330, 0, "+", 30, 180)],
)
def test_axis_aligned_properties(strip, direction, axis, sign, theta, phi):
    center, size, d, t, p = q.Port((1, 2), direction, strip)._axis_aligned_properties()
    assert center[:2].tolist() == [1, 2] and d == sign
    assert t == pytest.approx(theta) and p == phi
    assert size[axis] == 0
    width = round(strip.width * 1e5 / numpy.cos(numpy.radians(theta))) * 1e-5
    assert size[1 - axis] == pytest.approx(width)


def test_center_z_truncates(strip):
    for limits, z in [((-2, 0), 0), ((-3, 0), -1)]:
        spec = strip.copy()
        spec.limits = (limits[0] * 1e-5, limits[1] * 1e-5)
        assert q.Port((0, 0), 0, spec)._axis_aligned_properties()[0][2] == z * 1e-5


def test_source_and_monitor(strip):
    port = q.Port((0, 0), 0, strip)
    source = port.to_simvra_source([1.9e14, 2e14], mode_index=0, name="s", use_angle_rotation=True)
    assert isinstance(source, simvra.ModeSource) and source.direction == "+" and source.name == "s"
    assert source.mode_spec.bend_radius is None and source.mode_spec.num_pml == (0, 0)
    assert source.mode_spec.angle_rotation is False  # theta 0 never rotates
    assert list(source.fields) == ["mode_spec", "source_time", "center", "size", "direction", "mode_index",
                                   "num_freqs", "name"]
    single = port.to_simvra_source([2e14])
    assert single.num_freqs == 1 and single.source_time.fmin == pytest.approx(0.99 * 2e14)
    freqs = numpy.array([2e14])
    monitor = port.to_simvra_monitor(freqs, "m")
    assert monitor.freqs is freqs and monitor.store_fields_direction == "+"
    bent = q.Port((0, 0), 180, strip, bend_radius=5)
    spec = bent.to_simvra_monitor([2e14], "b").mode_spec
    assert spec.num_pml == (12, 12) and spec.bend_radius == 5.0


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: p.to_simvra_source([]), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (lambda p: p.to_simvra_source([2e14], mode_index=1), ValueError, "Argument 'mode_index' out of range 0 - 0."),
        (lambda p: p.to_simvra_source([-1.0]), ValueError, "Frequencies must be positive."),
        (lambda p: p.to_simvra_monitor(None, "m"), TypeError, None),
    ],
)
def test_errors(strip, call, error, message):
    with pytest.raises(error) as info:
        call(q.Port((0, 0), 0, strip))
    if message:
        assert str(info.value) == message


def test_one_dimensional_ports_are_refused(strip):
    spec = strip.copy()
    spec.limits = (0, 0)
    with pytest.raises(RuntimeError, match="Mode solving for 1D ports is not supported."):
        q.Port((0, 0), 0, spec).to_simvra_monitor()
