"""The many-net router finds the same routes on every run and from one version to the next: the
generated problems below (two facing banks of ports with random obstacles, as in the routing
benchmark, plus a variant with 45-degree bends, proximity costs and clearance) are routed and
each net's result and built sections are compared with the digests recorded in
data/route_auto_routes.json. Set QUARVANE_RECORD_ROUTES=1 to record them anew after a change that
is meant to alter routes."""
import hashlib
import json
import math
import os
import random
import warnings
from pathlib import Path

import pytest

import quarvane as qv
from quarvane import extension as ext

FIXTURE = Path(__file__).parent / "data" / "route_auto_routes.json"
TIMES = {"route_time_us", "setup_time_us", "search_time_us", "reconstruct_time_us", "route_all_time_us",
         "prepare_time_us", "initial_route_time_us", "reroute_time_us", "cleanup_time_us"}


def problem(n, seed=1, diagonal=False):
    """Two facing banks of n ports, 10 um apart and 200 um from each other, made of devices of
    10 ports; net i joins the ports at the same height, with one neighbouring pair in ten swapped
    so that those nets must cross; n / 5 small random obstacles in the gap. With `diagonal` the
    pairs are swapped more often and a 45-degree bend, proximity costs, clearance and net
    reordering are switched on. The 32 arguments of one _route_auto call."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tech = qv.basic_technology()
    layer = (1, 0)
    spec = qv.PortSpec("Strip", 0.5, (-1, 1), path_profiles=[(0.5, 0, layer)])
    radius, pitch, width = 5.0, 10.0, 200.0

    def two_port(name, end, d0, d1, polygon):
        c = qv.Component(name, tech)
        c.add_port(qv.Port((0, 0), d0, spec), "P0")
        c.add_port(qv.Port(end, d1, spec), "P1")
        c.add(layer, qv.Polygon(polygon))
        return c

    bend = qv.Component("bend", tech)
    bend.add_port(qv.Port((-radius, 0), 0, spec), "P0")
    bend.add_port(qv.Port((0, radius), 270, spec), "P1")
    bend.add(layer, qv.Polygon([(-radius, -0.25), (0.25, -0.25), (0.25, radius), (-0.25, radius), (-0.25, 0.25),
                                (-radius, 0.25)]))
    bend45 = None
    if diagonal:
        t = radius * math.tan(math.radians(22.5))
        c45 = math.sqrt(0.5)
        bend45 = qv.Component("bend45", tech)
        bend45.add_port(qv.Port((-t, 0), 0, spec), "P0")
        bend45.add_port(qv.Port((t * c45, t * c45), 225, spec), "P1")
        bend45.add(layer, qv.Polygon([(-t, -0.25), (0.2, -0.25), (t * c45 + 0.18, t * c45 - 0.18),
                                      (t * c45 - 0.18, t * c45 + 0.18), (-0.1, 0.25), (-t, 0.25)]))
    crossing = qv.Component("crossing", tech)
    for name, p, d in [("W", (-2, 0), 0), ("E", (2, 0), 180), ("S", (0, -2), 90), ("N", (0, 2), 270)]:
        crossing.add_port(qv.Port(p, d, spec), name)
    crossing.add(layer, qv.Rectangle((-2, -0.25), (2, 0.25)), qv.Rectangle((-0.25, -2), (0.25, 2)))

    def straight(endpoint, **_):
        dx, dy = endpoint
        a = math.degrees(math.atan2(dy, dx))
        m = math.hypot(dx, dy)
        ux, uy = -dy / m * 0.25, dx / m * 0.25
        return two_port("straight", endpoint, a, a + 180,
                        [(ux, uy), (dx + ux, dy + uy), (dx - ux, dy - uy), (-ux, -uy)])

    def s_bend(length, offset, **_):
        return two_port("s_bend", (length, offset), 0, 180,
                        [(0, -0.25), (length, offset - 0.25), (length, offset + 0.25), (0, 0.25)])

    rng = random.Random(seed)
    per_device = min(n, 10)
    height = n * pitch
    device = qv.Component("device", tech)
    device.add(layer, qv.Rectangle((-10, -2), (0, per_device * pitch - 8)))
    for i in range(per_device):
        device.add_port(qv.Port((0, i * pitch), 180, spec), f"P{i}")
    top = qv.Component("top", tech)
    left, right = [], []
    for k in range(n // per_device):
        left.append(qv.Reference(device, (0, k * per_device * pitch)))
        right.append(qv.Reference(device, (width, (k + 1) * per_device * pitch - pitch), rotation=180))
    top.add(*left, *right)

    def port(bank, i):
        k, j = divmod(i, per_device)
        return (bank[k], f"P{j if bank is left else per_device - 1 - j}", 0)

    order = list(range(n))
    swap = 0.3 if diagonal else 0.1
    for i in range(0, n - 1, 2):
        if rng.random() < swap:
            order[i], order[i + 1] = order[i + 1], order[i]
    nets = [(port(left, i), port(right, order[i])) for i in range(n)]
    obstacles = []
    for _ in range(max(1, n // 5)):
        x, y, size = rng.uniform(50, width - 50), rng.uniform(0, height), rng.uniform(1.0, 3.0)
        obstacles.append(qv.Rectangle((x, y), (x + size, y + size)))
    if diagonal:
        return [top, nets, bend, bend45, crossing, straight, {}, s_bend, {}, spec, obstacles,
                -1, True, radius, 1.0, 20000, 1.0, 10.0, 5.0, 20.0, 0.5, 2, 0.2,
                [], 0.5, None, -1.0, 3, 1.0, True, False, False]
    return [top, nets, bend, None, crossing, straight, {}, s_bend, {}, spec, obstacles,
            -1, False, radius, 1.0, 20000, 1.0, 10.0, 5.0, 20.0, 0.0, 0, 0.0,
            [], 0.0, None, -1.0, 3, 1.0, True, False, False]


def db(value):
    return int(round(float(value) * 100000))


def net_digests(args):
    """One short digest per net: its result entry (times left out) and the sections of its route
    component, in build order."""
    result = ext._route_auto(*args)
    parts = {}
    for ref in args[0].references:
        name = ref.component.name
        if name.startswith("route_auto_"):
            parts[int(name[len("route_auto_"):])] = [
                (s.component.name, db(s.origin[0]), db(s.origin[1]), round(s.rotation, 9), bool(s.x_reflection))
                for s in ref.component.references]
    digests = []
    for entry in result["routes"]:
        fields = {k: v for k, v in entry.items() if k not in TIMES}
        text = json.dumps([fields, parts.get(entry["net_key"], [])], sort_keys=True, default=repr)
        digests.append(hashlib.sha256(text.encode()).hexdigest()[:12])
    summary = {k: v for k, v in result.items() if k != "routes" and k not in TIMES}
    return summary, digests


# Positions of the call overridden per case: max_iterations 15, bend costs 17 and 18, crossing
# cost 19. Free bends make the search's estimate inconsistent, so that nodes already expanded are
# reached again more cheaply and given new parents.
CASES = {
    "bank-10": (10, False, {}),
    "bank-100": (100, False, {}),
    "diagonal-40": (40, True, {}),
    "free-bends-20": (20, True, {15: 3000, 17: 0.0, 18: 0.0, 19: 1.0}),
}


def case_arguments(n, diagonal, overrides):
    args = problem(n, diagonal=diagonal)
    for position, value in overrides.items():
        args[position] = value
    return args


def test_recorded_routes_are_found_again():
    found = {name: net_digests(case_arguments(*case)) for name, case in CASES.items()}
    found = {name: {"summary": s, "nets": d} for name, (s, d) in found.items()}
    if os.environ.get("QUARVANE_RECORD_ROUTES"):
        FIXTURE.parent.mkdir(exist_ok=True)
        FIXTURE.write_text(json.dumps(found, indent=1, sort_keys=True) + "\n")
        pytest.skip("routes recorded")
    recorded = json.loads(FIXTURE.read_text())
    for name in CASES:
        assert found[name]["summary"] == recorded[name]["summary"], name
        changed = [i for i, (a, b) in enumerate(zip(found[name]["nets"], recorded[name]["nets"])) if a != b]
        assert len(found[name]["nets"]) == len(recorded[name]["nets"]), name
        assert not changed, f"{name}: nets {changed} routed differently"


def test_routes_repeat_within_one_process():
    args = [problem(40, diagonal=True) for _ in range(2)]
    assert net_digests(args[0]) == net_digests(args[1])
