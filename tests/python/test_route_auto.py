"""Automatic routing: _route_auto routes nets of reference ports on a grid and builds them into
the component with sections from Python factories."""
import json
import math
import os
import signal
import subprocess
import sys
import warnings

import pytest

import quarvane as qv
from quarvane import extension as ext

R = 5.0
LAYER = (1, 0)
TECH = None
SPEC = None

# The 32 positions of the call, by name, with the defaults the tests start from.
NAMES = [
    "component", "nets", "bend90", "bend45", "crossing", "straight_fn", "straight_kwargs", "s_bend_fn",
    "s_bend_kwargs", "route_spec", "obstacles", "crossing_limit", "net_reorder", "radius", "grid_size",
    "max_iterations", "length_cost", "bend90_cost", "bend45_cost", "crossing_cost", "proximity_cost",
    "proximity_span_setting", "axis_proximity_cost", "collision_layers", "collision_offset", "inner_model",
    "search_margin", "max_reroute_rounds", "reroute_history_cost", "s_bends_enabled", "refine_routes",
    "show_progress",
]
TIMES = {"route_time_us", "setup_time_us", "search_time_us", "reconstruct_time_us", "route_all_time_us",
         "prepare_time_us", "initial_route_time_us", "reroute_time_us", "cleanup_time_us"}


@pytest.fixture(scope="module", autouse=True)
def tech():
    global TECH, SPEC
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        TECH = qv.basic_technology()
    SPEC = qv.PortSpec("Strip", 0.5, (-1, 1), path_profiles=[(0.5, 0, LAYER)])
    return TECH


def two_port(name, end, d0, d1, polygon):
    c = qv.Component(name, TECH)
    c.add_port(qv.Port((0, 0), d0, SPEC), "P0")
    c.add_port(qv.Port(end, d1, SPEC), "P1")
    c.add(LAYER, qv.Polygon(polygon))
    return c


def bend90():
    c = qv.Component("bend", TECH)
    c.add_port(qv.Port((-R, 0), 0, SPEC), "P0")
    c.add_port(qv.Port((0, R), 270, SPEC), "P1")
    c.add(LAYER, qv.Polygon([(-R, -0.25), (0.25, -0.25), (0.25, R), (-0.25, R), (-0.25, 0.25), (-R, 0.25)]))
    return c


def crossing():
    c = qv.Component("crossing", TECH)
    for name, p, d in [("W", (-2, 0), 0), ("E", (2, 0), 180), ("S", (0, -2), 90), ("N", (0, 2), 270)]:
        c.add_port(qv.Port(p, d, SPEC), name)
    c.add(LAYER, qv.Rectangle((-2, -0.25), (2, 0.25)), qv.Rectangle((-0.25, -2), (0.25, 2)))
    return c


class Factories:
    """Straight and S-bend factories that draw a thin guide and record their keyword arguments."""

    def __init__(self):
        self.calls = []

    def straight(self, **kwargs):
        self.calls.append(("straight", kwargs))
        dx, dy = kwargs["endpoint"]
        a = math.degrees(math.atan2(dy, dx))
        n = math.hypot(dx, dy)
        ux, uy = -dy / n * 0.25, dx / n * 0.25
        return two_port("straight", (dx, dy), a, a + 180,
                        [(ux, uy), (dx + ux, dy + uy), (dx - ux, dy - uy), (-ux, -uy)])

    def s_bend(self, **kwargs):
        self.calls.append(("s_bend", kwargs))
        length, offset = kwargs["length"], kwargs["offset"]
        return two_port("s_bend", (length, offset), 0, 180,
                        [(0, -0.25), (length, offset - 0.25), (length, offset + 0.25), (0, 0.25)])


def device(count=3, pitch=4.0):
    """A block with `count` ports on its right side, facing right."""
    c = qv.Component("device", TECH)
    half = pitch * (count - 1) / 2
    c.add(LAYER, qv.Rectangle((-4, -half - 2), (0, half + 2)))
    for i in range(count):
        c.add_port(qv.Port((0, -half + pitch * i), 180, SPEC), f"P{i}")
    return c


def banks(distance=60.0, shift=0.0, count=3, source_shift=0.0):
    """Two facing devices: the right one is the left one turned around at `distance`."""
    top = qv.Component("top", TECH)
    dev = device(count)
    a = qv.Reference(dev, (0, source_shift))
    b = qv.Reference(dev, (distance, shift), rotation=180)
    top.add(a, b)
    return top, a, b


def arguments(factories, **overrides):
    values = dict(
        component=None, nets=[], bend90=bend90(), bend45=None, crossing=None, straight_fn=factories.straight,
        straight_kwargs={}, s_bend_fn=factories.s_bend, s_bend_kwargs={}, route_spec=SPEC, obstacles=[],
        crossing_limit=-1, net_reorder=False, radius=R, grid_size=1.0, max_iterations=200000, length_cost=1.0,
        bend90_cost=10.0, bend45_cost=5.0, crossing_cost=20.0, proximity_cost=0.0, proximity_span_setting=0,
        axis_proximity_cost=0.0, collision_layers=[], collision_offset=0.0, inner_model=None, search_margin=-1.0,
        max_reroute_rounds=3, reroute_history_cost=1.0, s_bends_enabled=True, refine_routes=False,
        show_progress=False,
    )
    assert set(overrides) <= set(values)
    values.update(overrides)
    return [values[name] for name in NAMES]


def route(top, nets, factories=None, **overrides):
    factories = factories or Factories()
    if "component" not in overrides:
        overrides["component"] = top
    return ext._route_auto(*arguments(factories, nets=nets, **overrides))


def same_direction(a, b):
    return abs((a - b + 180) % 360 - 180) < 1e-6


def close(p, q):
    return abs(p[0] - q[0]) < 1e-6 and abs(p[1] - q[1]) < 1e-6


def placed_pieces(top):
    """Every placed piece of the routes as a list of its ports (center, input direction) in the
    top component's frame: the sections inside the route parts and the crossings."""
    pieces = []
    for ref in top.references:
        name = ref.component.name
        if name.startswith("route_auto_"):
            for section in ref.component.references:
                pieces.append([(tuple(p.center), p.input_direction)
                               for ports in section.get_ports().values() for p in ports])
        elif name == "crossing":
            pieces.append([(tuple(p.center), p.input_direction) for ports in ref.get_ports().values() for p in ports])
    return pieces


def assert_chained(top, source, target):
    """A chain of pieces, port meeting port face to face, leads from the source port to the target
    port (crossings are passed straight through)."""
    pieces = placed_pieces(top)
    center, direction = tuple(source.center), source.input_direction
    for _ in range(len(pieces) + 1):
        if close(center, target.center) and same_direction(direction - 180, target.input_direction):
            return
        nxt = None
        for piece in pieces:
            for k, (c, d) in enumerate(piece):
                if close(c, center) and same_direction(d - 180, direction):
                    nxt = (piece, k)
                    break
            if nxt:
                break
        assert nxt, f"no piece continues the route at {center}"
        piece, k = nxt
        entry_direction = piece[k][1]
        if len(piece) == 2:
            center, direction = piece[1 - k]
        else:
            # Through a crossing: the port straight across.
            center, direction = next((c, d) for c, d in piece if same_direction(d, entry_direction + 180))
    pytest.fail("route does not reach its target")


def route_polygons(top):
    polygons = []
    for ref in top.references:
        if ref.component.name.startswith("route_auto_") or ref.component.name == "crossing":
            polygons.extend(ref.get_structures(LAYER))
    return polygons


def without_times(result):
    clean = {k: v for k, v in result.items() if k not in TIMES and k != "routes"}
    clean["routes"] = [{k: v for k, v in net.items() if k not in TIMES} for net in result["routes"]]
    return clean


def test_parallel_nets_around_an_obstacle():
    top, a, b = banks()
    obstacle = qv.Rectangle((25, -10), (35, 10))
    nets = [((a, f"P{i}", 0), (b, f"P{2 - i}", 0)) for i in range(3)]
    ports_before = len(top.ports)
    result = route(top, nets, obstacles=[obstacle])
    assert list(result) == ["total_nets", "successful_nets", "failed_nets", "total_crossings", "total_cost",
                            "worst_net_cost", "route_all_time_us", "prepare_time_us", "initial_route_time_us",
                            "reroute_time_us", "cleanup_time_us", "routes"]
    assert (result["total_nets"], result["successful_nets"], result["failed_nets"]) == (3, 3, 0)
    assert [net["net_key"] for net in result["routes"]] == [0, 1, 2]
    assert all(net["success"] and net["failure_message"] == "" for net in result["routes"])
    assert all(net["num_bends_90"] >= 2 for net in result["routes"])
    assert result["total_cost"] == pytest.approx(sum(net["total_cost"] for net in result["routes"]))
    names = sorted(ref.component.name for ref in top.references if ref.component.name.startswith("route_auto_"))
    assert names == ["route_auto_0", "route_auto_1", "route_auto_2"]
    assert all(len(ref.component.ports) == 2 for ref in top.references if ref.component.name in names)
    # Each net adds the turned-around copies of its two ports to the component.
    assert len(top.ports) == ports_before + 6
    for i in range(3):
        assert_chained(top, a[f"P{i}"], b[f"P{2 - i}"])
    # Nothing built touches the obstacle.
    assert ext.boolean(route_polygons(top), [obstacle], "*") == []


def test_same_routes_on_every_run():
    runs = []
    for _ in range(2):
        top, a, b = banks()
        nets = [((a, f"P{i}", 0), (b, f"P{(i + 1) % 3}", 0)) for i in range(3)]
        result = route(top, nets, obstacles=[qv.Rectangle((20, -3), (30, 3))], crossing=crossing(),
                       net_reorder=True, refine_routes=True)
        layout = sorted((ref.component.name, tuple(ref.origin), ref.rotation) for ref in top.references)
        runs.append((without_times(result), layout, [p.vertices.tolist() for p in route_polygons(top)]))
    assert runs[0] == runs[1]


def test_crossing_is_placed_once_and_splits_both_nets():
    top, a, b = banks(shift=0.3)
    # The two outer nets swap sides, so one must cross the other.
    nets = [((a, "P0", 0), (b, "P0", 0)), ((a, "P2", 0), (b, "P2", 0))]
    result = route(top, nets, crossing=crossing())
    assert result["successful_nets"] == 2
    assert result["total_crossings"] == 1
    crossings = [ref for ref in top.references if ref.component.name == "crossing"]
    assert len(crossings) == 1
    names = sorted(ref.component.name for ref in top.references if ref.component.name.startswith("route_auto_"))
    # The crossing net and the crossed net are both split at the crossing.
    assert names == ["route_auto_0", "route_auto_0_1", "route_auto_1", "route_auto_1_1"]
    # The statistics are those of the routing pass: the crossed net counts no crossing there.
    assert sorted(net["num_crossings"] for net in result["routes"]) == [0, 1]
    assert_chained(top, a["P0"], b["P0"])
    assert_chained(top, a["P2"], b["P2"])

    top, a, b = banks(shift=0.3)
    nets = [((a, "P0", 0), (b, "P0", 0)), ((a, "P2", 0), (b, "P2", 0))]
    result = route(top, nets, crossing=None)
    assert result["total_crossings"] == 0
    assert not any(ref.component.name == "crossing" for ref in top.references)


def straight_along(top, name):
    """(y of the longest straight, names of the sections) of one route part."""
    part = next(ref.component for ref in top.references if ref.component.name == name)
    straights = [s for s in part.references if s.component.name == "straight"]
    longest = max(straights, key=lambda s: abs(s.component.ports["P1"].center[0]))
    return longest.origin[1], [s.component.name for s in sorted(part.references, key=lambda s: s.origin[0])]


def test_refinement_moves_a_direct_route_onto_a_port_axis():
    # Both ports lie off the grid (by 0.2 and 0.3): the grid route runs at y = 0 with an S bend at
    # each end. Refinement shifts the whole route onto the target's axis, leaving one S bend.
    results = {}
    for refine in (False, True):
        top, a, b = banks(shift=0.3, source_shift=0.2, count=1)
        result = route(top, [((a, "P0", 0), (b, "P0", 0))], refine_routes=refine)
        assert result["successful_nets"] == 1
        assert_chained(top, a["P0"], b["P0"])
        results[refine] = straight_along(top, "route_auto_0")
    assert results[False][0] == pytest.approx(0.0)
    assert results[False][1].count("s_bend") == 2
    assert results[True][0] == pytest.approx(0.3)
    assert results[True][1][0] == "s_bend" and results[True][1].count("s_bend") == 1


def test_factories_receive_their_keywords():
    factories = Factories()
    top, a, b = banks(shift=0.3, count=1)
    route(top, [((a, "P0", 0), (b, "P0", 0))], factories, straight_kwargs={"width": 2, "length": 7},
          s_bend_kwargs={"width": 3, "offset": 99})
    straight = [kw for kind, kw in factories.calls if kind == "straight"]
    s_bends = [kw for kind, kw in factories.calls if kind == "s_bend"]
    assert straight and s_bends
    for kw in straight:
        assert set(kw) == {"width", "length", "endpoint", "port_spec"}
        # A user's "length" passes unchanged to the straight factory.
        assert kw["length"] == 7 and kw["width"] == 2
        assert isinstance(kw["endpoint"], tuple) and isinstance(kw["port_spec"], qv.PortSpec)
    for kw in s_bends:
        assert set(kw) == {"width", "length", "offset", "port_spec"}
        assert kw["offset"] != 99
    # Each distinct section is asked for once per call.
    keys = [(kw["length"], kw["offset"], id(kw["port_spec"])) for kw in s_bends]
    assert len(keys) == len(set(keys))
    # The router's S bend for two grid steps: two arcs of radius 5 displacing by 2 need 6.
    assert (6.0, 2.0) in [(kw["length"], kw["offset"]) for kw in s_bends]


def test_short_runs_print_no_progress(capfd):
    top, a, b = banks(count=1)
    route(top, [((a, "P0", 0), (b, "P0", 0))], show_progress=True)
    assert capfd.readouterr().out == ""


def test_no_nets():
    top, a, b = banks()
    result = route(top, [], obstacles=[a])
    assert (result["total_nets"], result["successful_nets"], result["failed_nets"]) == (0, 0, 0)
    assert result["routes"] == []
    assert len(top.references) == 2


# Two facing nets that swap sides, in either order, with no crossing allowed (none given, or a
# limit of 0). Once the second net ran over the port of the first, where that port already lies on
# its access line, and both were reported routed. Run in a child: the router is native code.
NETS_OVER_PORTS = """
import json, sys, warnings
sys.path.insert(0, sys.argv[1])
import quarvane as qv
from quarvane import extension as ext
import test_route_auto as t
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    t.TECH = qv.basic_technology()
t.SPEC = qv.PortSpec("Strip", 0.5, (-1, 1), path_profiles=[(0.5, 0, t.LAYER)])
report = []
for limit, crossing in [(-1, False), (0, False), (0, True)]:
    for reverse in (False, True):
        top, a, b = t.banks(shift=0.3)
        nets = [((a, "P0", 0), (b, "P0", 0)), ((a, "P2", 0), (b, "P2", 0))]
        if reverse:
            nets.reverse()
        result = t.route(top, nets, crossing=t.crossing() if crossing else None, crossing_limit=limit)
        polygons = {}
        for ref in top.references:
            name = ref.component.name
            if name.startswith("route_auto_"):
                polygons.setdefault(int(name.split("_")[2]), []).extend(ref.get_structures(t.LAYER))
        over = []
        for k, own in polygons.items():
            for j, ends in enumerate(nets):
                if j == k:
                    continue
                for ref, port, _ in ends:
                    x, y = ref[port].center
                    if ext.boolean(own, [qv.Rectangle((x - 0.3, y - 0.3), (x + 0.3, y + 0.3))], "*"):
                        over.append([k, j, port])
        report.append({"case": [limit, crossing, reverse], "over": over,
                       "routes": [[r["success"], r["num_crossings"], r["failure_message"]] for r in result["routes"]]})
print(json.dumps(report))
"""


def test_no_route_passes_over_another_nets_port():
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", NETS_OVER_PORTS, here], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert len(report) == 6
    for case in report:
        assert case["over"] == [], case
        for success, crossings, message in case["routes"]:
            # Routed without crossing, or reported unrouted with the reason.
            assert (success and crossings == 0 and message == "") or (not success and message), case


def test_unroutable_net_is_reported_not_raised():
    top, a, b = banks(count=1)
    # A wall across the whole routing region.
    wall = qv.Rectangle((28, -500), (32, 500))
    result = route(top, [((a, "P0", 0), (b, "P0", 0))], obstacles=[wall], search_margin=20.0,
                   max_reroute_rounds=0, max_iterations=20000)
    (net,) = result["routes"]
    assert not net["success"] and net["failure_message"]
    assert result["failed_nets"] == 1
    assert len(top.references) == 2


@pytest.mark.parametrize("failure", ["raise", "none", "wrong type"])
@pytest.mark.parametrize("which", ["straight_fn", "s_bend_fn"])
def test_factory_failure_leaves_the_component_unchanged(failure, which):
    def bad(**kwargs):
        if failure == "raise":
            raise ValueError("factory broke")
        return None if failure == "none" else qv.Rectangle((0, 0), (1, 1))

    top, a, b = banks(shift=0.3)
    nets = [((a, "P0", 0), (b, "P0", 0)), ((a, "P2", 0), (b, "P2", 0))]
    before = ([ref.component.name for ref in top.references], sorted(top.ports))
    expected = (ValueError, "factory broke") if failure == "raise" else (
        TypeError, "Route section factory must return a Component instance.")
    with pytest.raises(expected[0], match=expected[1]):
        route(top, nets, crossing=crossing(), **{which: bad})
    assert ([ref.component.name for ref in top.references], sorted(top.ports)) == before


def boxed_target():
    """One net whose target sits in a closed box: the search would visit the whole (large) region."""
    top, a, b = banks(count=1)
    box = [qv.Rectangle((45, -20), (75, -18)), qv.Rectangle((45, 18), (75, 20)),
           qv.Rectangle((45, -20), (47, 20)), qv.Rectangle((73, -20), (75, 20))]
    return top, [((a, "P0", 0), (b, "P0", 0))], box


def interrupted_route(top, nets, box, after, **overrides):
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, after)
        with pytest.raises(KeyboardInterrupt):
            route(top, nets, obstacles=box, search_margin=3000.0, max_iterations=10**7, max_reroute_rounds=0,
                  **overrides)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_interrupt_stops_a_long_run():
    top, nets, box = boxed_target()
    before = len(top.references)
    interrupted_route(top, nets, box, 0.2)
    assert len(top.references) == before


def test_progress_line_of_a_long_run(capfd):
    top, nets, box = boxed_target()
    # Nothing is written in the first second; then one line rewritten in place, at most every
    # half second, each ending in the next spinner character; the final report (the stopped run
    # still gives one) ends the line.
    interrupted_route(top, nets, box, 2.2, show_progress=True)
    out = capfd.readouterr().out
    lines = out.split("\r")
    assert lines[0] == "" and 3 <= len(lines) <= 5, out
    spinner = "\\|/-"
    for k, line in enumerate(lines[1:-1]):
        assert line == f"Routing: round 1, 0/1 nets (1 remaining) {spinner[k % 4]}"
    assert lines[-1] == "Routing: round 1, 1/1 nets (0 remaining)  \n"


def test_inner_model_goes_to_every_route_part():
    top, a, b = banks(count=1)
    model = qv.Model()
    route(top, [((a, "P0", 0), (b, "P0", 0))], inner_model=model)
    parts = [ref.component for ref in top.references if ref.component.name.startswith("route_auto_")]
    assert parts and all(part.active_model is not None for part in parts)
    assert top.active_model is None


def test_argument_count():
    for count in (31, 33):
        with pytest.raises(RuntimeError, match="^Expected 32 arguments.$"):
            ext._route_auto(*([None] * count))


def endpoint_cases():
    dev = None

    def ref():
        nonlocal dev
        dev = dev or device(1)
        return qv.Reference(dev)

    return [
        ("nets", 5, TypeError, "'nets' must be a sequence."),
        ("nets", [[(ref(), "P0", 0), (ref(), "P0", 0)]], TypeError,
         "'nets[0]' must be a tuple with 2 reference ports."),
        ("nets", [((ref(), "P0"), (ref(), "P0", 0))], TypeError,
         "'nets[0][0]' must be a tuple with a Reference, port name, and repetition index."),
        ("nets", [((ref(), "P0", 0), (ref(), "P0", -1))], ValueError, "'nets[0][1][2]' may not be negative."),
        ("nets", [((ref(), "P0", 0), (None, "P0", 0))], TypeError, "'nets[0][1][0]' must be a Reference instance."),
        ("nets", [((ref(), 3, 0), (ref(), "P0", 0))], TypeError, "'nets[0][0][1]' must be a port name string."),
        ("component", None, TypeError, "Argument 'component' must be a Component instance."),
        ("bend90", None, TypeError, "Argument 'bend90' must be a Component instance."),
        ("bend45", 1, TypeError, "Argument 'bend45' must be None or a Component."),
        ("crossing", 1, TypeError, "Argument 'crossing' must be None or a Component."),
        ("straight_fn", 1, TypeError, "Argument 'straight_fn' must be callable."),
        ("straight_kwargs", [], TypeError, "Argument 'straight_kwargs' must be a dictionary."),
        ("s_bend_fn", 1, TypeError, "Argument 's_bend_fn' must be callable."),
        ("s_bend_kwargs", None, TypeError, "Argument 's_bend_kwargs' must be a dictionary."),
        ("route_spec", 1, TypeError, "Argument 'route_spec' must be a PortSpec instance."),
        ("obstacles", 5, TypeError, "'obstacles' must be a sequence."),
        ("obstacles", [qv.Rectangle((0, 0), (1, 1)), qv.Rectangle((2, 0), (3, 1)), 7], TypeError,
         "'obstacles[2]' must be a 2D structure, Component, or Reference."),
        ("collision_layers", 5, TypeError, "'collision_layers' must be a sequence."),
        ("radius", 0.000004, ValueError, "Argument 'radius' must be positive."),
        ("grid_size", 0.0, ValueError, "Argument 'grid_size' must be positive."),
        ("grid_size", 0.00001, RuntimeError, "Routing grid step must be larger than one database unit."),
        ("collision_offset", -0.00001, ValueError, "Argument 'collision_offset' may not be negative."),
        ("inner_model", 1, TypeError, "Argument 'inner_model' must be None or a Model."),
        ("max_reroute_rounds", -1, ValueError, "Argument 'max_reroute_rounds' must be between 0 and 2147483647."),
        ("max_reroute_rounds", 2**31, ValueError,
         "Argument 'max_reroute_rounds' must be between 0 and 2147483647."),
        ("max_reroute_rounds", 2**70, ValueError,
         "Argument 'max_reroute_rounds' must be between 0 and 2147483647."),
        ("reroute_history_cost", -0.5, ValueError, "Argument 'reroute_history_cost' may not be negative."),
        ("reroute_history_cost", float("nan"), ValueError, "Argument 'reroute_history_cost' may not be negative."),
    ]


def test_bad_arguments():
    for name, value, error, message in endpoint_cases():
        top, a, b = banks(count=1)
        overrides = {name: value}
        if name != "nets":
            overrides["nets"] = [((a, "P0", 0), (b, "P0", 0))]
        if name != "component":
            overrides["component"] = top
        with pytest.raises(error) as info:
            ext._route_auto(*arguments(Factories(), **overrides))
        assert str(info.value) == message, name
        assert len(top.references) == 2


def test_read_order_of_arguments():
    top, a, b = banks(count=1)
    # A bad nets argument is reported before a bad bend; bad collision layers before bad obstacles.
    with pytest.raises(TypeError, match="^'nets' must be a sequence.$"):
        ext._route_auto(*arguments(Factories(), component=top, nets=5, bend90=None))
    with pytest.raises(TypeError, match="^'collision_layers' must be a sequence.$"):
        ext._route_auto(*arguments(Factories(), component=top, collision_layers=5, obstacles=5))


@pytest.mark.parametrize("name, value", [
    ("radius", 0.000005), ("collision_offset", -0.000004), ("max_reroute_rounds", 0),
    ("max_reroute_rounds", 2147483647), ("reroute_history_cost", 0.0),
])
def test_boundary_values_are_accepted(name, value):
    top, a, b = banks(count=1)
    result = route(top, [], **{name: value})
    assert result["total_nets"] == 0


def test_duplicate_port_refuses_the_whole_call():
    top, a, b = banks()
    nets = [((a, "P0", 0), (b, "P0", 0)), ((a, "P0", 0), (b, "P1", 0))]
    with pytest.raises(RuntimeError, match="^Reference port may only appear in one routed net.$"):
        route(top, nets)
    assert len(top.references) == 2


def test_component_obstacle_uses_the_collision_layers():
    top, a, b = banks(count=1)
    blocker = qv.Component("blocker", TECH)
    # A wall on a layer that is not a collision layer does not block, on the collision layer it does.
    blocker.add((7, 0), qv.Rectangle((28, -500), (32, 500)))
    nets = [((a, "P0", 0), (b, "P0", 0))]
    result = route(top, nets, obstacles=[blocker], collision_layers=[LAYER], search_margin=20.0,
                   max_reroute_rounds=0)
    assert result["successful_nets"] == 1
    top, a, b = banks(count=1)
    nets = [((a, "P0", 0), (b, "P0", 0))]
    # The bend draws nothing on that layer, which the router warns about.
    with pytest.warns(RuntimeWarning, match="contains no polygons"):
        result = route(top, nets, obstacles=[blocker], collision_layers=[(7, 0)], search_margin=20.0,
                       max_reroute_rounds=0, max_iterations=20000)
    assert result["successful_nets"] == 0
