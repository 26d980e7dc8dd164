"""Waypoint routes: _route fills a two-port component with sections from Python factories."""
import math
import warnings

import numpy as np
import pytest

import quarvane as qv
from quarvane import extension as ext

R = 10.0
TECH = None


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


@pytest.fixture(scope="module")
def spec(tech):
    # Components made by the tests use this technology, so none falls back to the default one.
    global TECH
    TECH = tech
    return qv.PortSpec("Strip", 0.5, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])


class Factories:
    """Section factories that draw nothing and record every call."""

    def __init__(self, spec, straight_scale=1.0):
        self.spec = spec
        self.calls = []
        self.straight_scale = straight_scale

    def two_port(self, name, end, end_direction):
        c = qv.Component(name, TECH)
        c.add_port(qv.Port((0, 0), 0, self.spec), "P0")
        c.add_port(qv.Port(end, end_direction, self.spec), "P1")
        return c

    def straight(self, length, **kwargs):
        self.calls.append(("straight", length))
        return self.two_port("straight", (length * self.straight_scale, 0), 180)

    def bend(self, angle, radius=R, **kwargs):
        self.calls.append(("bend", angle))
        a = math.radians(angle)
        end = (radius * math.sin(abs(a)), math.copysign(radius * (1 - math.cos(a)), angle))
        return self.two_port("bend", end, angle + 180)

    def s_bend(self, length, offset, **kwargs):
        self.calls.append(("s_bend", length, offset))
        return self.two_port("s_bend", (length, offset), 180)

    def run(self, component, radius=R, waypoints=(), kwargs=None):
        kwargs = kwargs or ({}, {"radius": radius}, {})
        return ext._route(component, radius, list(waypoints), self.straight, kwargs[0], self.bend, kwargs[1],
                          self.s_bend, kwargs[2])

def route_component(spec, start, start_direction, end, end_direction):
    c = qv.Component("route", TECH)
    c.add_port(qv.Port(start, start_direction, spec), "P0")
    c.add_port(qv.Port(end, end_direction, spec), "P1")
    return c


def same_direction(a, b):
    return abs((a - b + 180) % 360 - 180) < 1e-6


def assert_closed(component):
    """The placed sections chain from the route component's first port to its second, each port
    meeting the next section's port face to face, and every section is used once."""
    start, end = component.ports["P0"], component.ports["P1"]
    sections = []
    for ref in component.references:
        (a,) = ref.get_ports("P0")
        (b,) = ref.get_ports("P1")
        sections.append(((a.center, a.input_direction), (b.center, b.input_direction)))
    # A section port continues the route when it lies at the current point facing onward.
    center, direction = start.center, start.input_direction
    unused = list(range(len(sections)))
    while unused:
        step = None
        for i in unused:
            for near, far in (sections[i], sections[i][::-1]):
                if np.allclose(near[0], center, atol=1e-6) and same_direction(near[1], direction):
                    step = i, far
                    break
            if step:
                break
        assert step is not None, f"route breaks at {center} ({direction})"
        unused.remove(step[0])
        center, direction = step[1][0], step[1][1] + 180
    assert np.allclose(center, end.center, atol=1e-6) and same_direction(direction, end.input_direction + 180)


def test_straight_between_facing_ports_is_one_section(spec):
    f = Factories(spec)
    c = route_component(spec, (0, 0), 0, (100, 0), 180)
    kwargs = ({}, {"radius": R}, {})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert f.run(c, kwargs=kwargs) is c
    # The two bends are always made first; only the straight is placed.
    assert f.calls == [("bend", 90.0), ("bend", -90.0), ("straight", 100.0)]
    assert len(c.references) == 1 and c.references[0].component.name == "straight"
    assert kwargs[0]["length"] == 100.0 and kwargs[1]["angle"] == -90.0 and "offset" not in kwargs[2]
    assert_closed(c)


# (end point, end input direction, the sections placed, in placement order, when all of them go
# on the start side)
CASES = [
    ((100, 5), 180, ["s_bend", "straight"]),
    ((100.02, 5), 180, ["s_bend", "straight"]),
    ((30, 40), 180, ["bend", "straight", "bend", "straight"]),
    ((50, 50), 270, ["straight", "bend", "straight"]),
    ((10, 50), 270, ["bend", "straight"]),
    ((50, 0), 0, None),
    ((50, 5), 0, None),
    ((-50, 30), 180, None),
    ((-50, -30), 90, None),
    ((5, 3), 270, None),
    ((0, 15), 180, None),
    ((-5, 0), 0, None),
    ((3, -100), 90, None),
]


@pytest.mark.parametrize("end, direction, kinds", CASES)
def test_route_closes_between_axis_ports(spec, end, direction, kinds):
    f = Factories(spec)
    c = route_component(spec, (0, 0), 0, end, direction)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f.run(c)
    assert_closed(c)
    if kinds is not None:
        assert [r.component.name for r in c.references] == kinds


def test_parallel_offset_uses_grid_rounded_s_bend_length(spec):
    # S(5) for r = 10: sqrt(5 * 35) rounded up to the grid.
    length = math.ceil(math.sqrt(5 * 35) * 1000) / 1000
    f = Factories(spec)
    f.run(route_component(spec, (0, 0), 0, (100, 5), 180))
    assert f.calls[2] == pytest.approx(("s_bend", length, 5.0))
    assert f.calls[3][1] == pytest.approx(100 - length)
    # Within two grid steps of L the S bend stretches over the whole distance.
    f = Factories(spec)
    f.run(route_component(spec, (0, 0), 0, (length + 0.001, 5), 180))
    assert f.calls[2:] == [pytest.approx(("s_bend", length + 0.001, 5.0))]


def test_zero_radius_parallel_takes_dogleg(spec):
    f = Factories(spec)
    c = route_component(spec, (0, 0), 0, (100, 0), 180)
    f.run(c, radius=0.0)
    assert [r.component.name for r in c.references] == ["bend", "bend", "straight"]
    assert_closed(c)


def test_reversal_without_waypoints_clears_end_extension(spec):
    f = Factories(spec)
    c = route_component(spec, (0, 0), 0, (50, 0), 0)
    assert c.ports["P1"].extended
    f.run(c)
    assert not c.ports["P1"].extended and c.ports["P0"].extended
    # Through a waypoint the legs are not direct and the flags stay.
    f = Factories(spec)
    c = route_component(spec, (0, 0), 0, (50, 0), 0)
    f.run(c, waypoints=[(200, 0, 0)])
    assert c.ports["P1"].extended
    assert_closed(c)


@pytest.mark.parametrize("direction, correction", [(30, -30.0), (60, 30.0), (-30, 30.0)])
def test_oblique_start_gets_a_correction_bend(spec, direction, correction):
    f = Factories(spec)
    a = math.radians(direction)
    c = route_component(spec, (0, 0), direction, (100 * math.cos(a) + 200, 100), 180)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        f.run(c)
    assert f.calls[0] == ("bend", pytest.approx(correction))


@pytest.mark.parametrize("waypoints", [
    [(50, 0, -1)],
    [(50, 40, -1)],
    [(50, 40, 90)],
    [(60, 60, -1), (120, -20, -1)],
    [(50, -40, -1), (0, -80, 180)],
])
def test_waypoint_routes_close_and_pass_each_waypoint(spec, waypoints):
    f = Factories(spec)
    c = route_component(spec, (0, 0), 0, (200, 0), 180)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f.run(c, waypoints=waypoints)
    assert_closed(c)
    centers = [p.center for ref in c.references for name in ("P0", "P1") for p in ref.get_ports(name)]
    for x, y, _ in waypoints:
        assert any(np.allclose(p, (x, y), atol=1e-6) for p in centers)


def test_waypoint_straight_ahead_keeps_the_travel_direction(spec):
    f = Factories(spec)
    c = route_component(spec, (0, 0), 0, (200, 0), 180)
    f.run(c, waypoints=[(100, 0, -1)])
    assert [r.component.name for r in c.references] == ["straight", "straight"]


def test_gap_left_by_a_section_is_a_warning(spec):
    f = Factories(spec, straight_scale=0.5)
    c = route_component(spec, (0, 0), 0, (100, 0), 180)
    with pytest.warns(RuntimeWarning, match=r"Disconnection between ports at \(50, 0\) and \(100, 0\)\."):
        assert f.run(c) is c
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="Routing unable to connect the required ports."):
            f.run(route_component(spec, (0, 0), 0, (100, 0), 180))


def failing_straight(f, failing_call):
    calls = []

    def straight(length, **kwargs):
        calls.append(length)
        if len(calls) == failing_call:
            raise ValueError("failed straight")
        return f.straight(length)

    return straight, calls


@pytest.mark.parametrize("end, direction, failing_call, placed", [
    # Two bends placed and the end port's extension flag cleared before the straight fails.
    ((50, 0), 0, 1, 2),
    # A straight placed before the second one fails.
    ((5, 3), 270, 2, 1),
])
def test_failure_after_placed_sections_leaves_the_component_as_it_was(spec, end, direction, failing_call, placed):
    f = Factories(spec)
    straight, calls = failing_straight(f, failing_call)
    # The same route run to its end shows what the failure had placed by then.
    done = route_component(spec, (0, 0), 0, end, direction)
    f.run(done)
    assert len(done.references) > placed
    c = route_component(spec, (0, 0), 0, end, direction)
    with pytest.raises(ValueError, match="failed straight"):
        ext._route(c, R, [], straight, {}, f.bend, {"radius": R}, f.s_bend, {})
    assert len(calls) == failing_call
    assert c.references == [] and c.ports["P1"].extended and c.ports["P0"].extended


def test_unclosed_leg_raised_as_error_takes_its_sections_out(spec):
    short = Factories(spec, straight_scale=0.5)
    c = route_component(spec, (0, 0), 0, (100, 0), 180)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            short.run(c)
    assert c.references == []


def test_huge_radius_is_refused(spec):
    f = Factories(spec)
    c = route_component(spec, (0, 0), 0, (100, 0), 180)
    with pytest.raises(ValueError, match="radius"):
        f.run(c, radius=2e13)
    assert c.references == []


def test_non_manhattan_waypoint_fails(spec):
    f = Factories(spec)
    with pytest.raises(ValueError, match="Internal routing received non-manhattan port direction."):
        f.run(route_component(spec, (0, 0), 0, (200, 0), 180), waypoints=[(100, 50, 45)])


@pytest.mark.parametrize("radius", [0, -1e-6, 3])
def test_radius_forms_accepted(spec, radius):
    f = Factories(spec)
    c = route_component(spec, (0, 0), 0, (100, 0), 180)
    assert f.run(c, radius=radius) is c


def test_argument_errors(spec):
    f = Factories(spec)
    good = route_component(spec, (0, 0), 0, (100, 0), 180)
    args = [good, R, [], f.straight, {}, f.bend, {}, f.s_bend, {}]

    def with_item(i, value):
        a = list(args)
        a[i] = value
        return a

    three = route_component(spec, (0, 0), 0, (100, 0), 180)
    three.add_port(qv.Port((5, 5), 0, spec), "P2")
    cases = [
        (args[:8], RuntimeError, "Expected 9 arguments."),
        (with_item(0, 5), TypeError, "Argument 'component' must be a Component instance."),
        (with_item(0, three), TypeError, "Component expected to have 2 ports."),
        (with_item(1, "x"), TypeError, "Argument 'radius' must be a float."),
        (with_item(1, -1.0), ValueError, "Argument 'radius' cannot be negative."),
        (with_item(1, float("nan")), ValueError, "radius"),
        (with_item(2, None), TypeError, "'waypoints' cannot be 'None'."),
        (with_item(2, 5), TypeError, "'waypoints' must be a sequence."),
        (with_item(2, [(1, 2)]), RuntimeError, r"Error parsing item 'waypoints\[0\]'."),
        (with_item(3, 5), ValueError, "Argument 'straight_fn' must be callable."),
        (with_item(4, []), ValueError, "Argument 'straight_kwargs' must be a dictionary."),
        (with_item(5, 5), ValueError, "Argument 'bend_fn' must be callable."),
        (with_item(6, []), ValueError, "Argument 'bend_kwargs' must be a dictionary."),
        (with_item(7, 5), ValueError, "Argument 's_bend_fn' must be callable."),
        (with_item(8, []), ValueError, "Argument 's_bend_kwargs' must be a dictionary."),
    ]
    for a, error, message in cases:
        with pytest.raises(error, match=message):
            ext._route(*a)
    assert good.references == []


def test_factory_failures_end_the_call(spec):
    f = Factories(spec)

    def raising(**kwargs):
        raise KeyError("no section")

    def wrong_type(**kwargs):
        return 5

    def renamed(**kwargs):
        c = qv.Component("other", TECH)
        c.add_port(qv.Port((0, 0), 0, spec), "A")
        c.add_port(qv.Port((1, 0), 180, spec), "B")
        return c

    def one_port(**kwargs):
        c = qv.Component("one", TECH)
        c.add_port(qv.Port((0, 0), 0, spec), "P0")
        return c

    c = route_component(spec, (0, 0), 0, (100, 0), 180)
    base = [c, R, [], f.straight, {}, f.bend, {}, f.s_bend, {}]
    for index, fn, error, message in [
        (3, raising, KeyError, "no section"),
        (3, wrong_type, TypeError, "Expected Component instance from 'straight_fn' call."),
        (5, wrong_type, TypeError, "Expected Component instance from 'bend_fn' call."),
        (3, renamed, RuntimeError, r"Port not found in this reference's component \(3D ports not included\)."),
        (3, one_port, RuntimeError, "Expected a port with name 'P1' in route section."),
    ]:
        a = list(base)
        a[index] = fn
        with pytest.raises(error, match=message):
            ext._route(*a)
        assert c.references == []
    c2 = route_component(spec, (0, 0), 0, (100, 5), 180)
    with pytest.raises(TypeError, match="Expected Component instance from 's_bend_fn' call."):
        ext._route(c2, R, [], f.straight, {}, f.bend, {}, wrong_type, {})
