"""The many-net router finds the same routes on every run and from one version to the next: the
generated problems of route_problems.py (two facing banks of ports with random obstacles, as in
the routing benchmark, plus a variant with 45-degree bends, proximity costs and clearance) are
routed and each net's result and built sections are compared with the digests recorded in
data/route_auto_routes.json. Set QUARVANE_RECORD_ROUTES=1 to record them anew after a change that
is meant to alter routes."""
import hashlib
import json
import os
from pathlib import Path

import pytest

from quarvane import extension as ext
from route_problems import problem

FIXTURE = Path(__file__).parent / "data" / "route_auto_routes.json"
TIMES = {"route_time_us", "setup_time_us", "search_time_us", "reconstruct_time_us", "route_all_time_us",
         "prepare_time_us", "initial_route_time_us", "reroute_time_us", "cleanup_time_us"}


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
