"""Routing from Python: corner points of axis-parallel paths through 10 to 10^5 waypoints,
two-port routes through 10 to 1000 waypoints with sections from minimal Python factories (the
factories' own time included, as a user sees it), and automatic routing of 10 to 1000 nets
between two facing banks of ports around random obstacles, with the growth between sizes.
No installed package routes waveguides, so there is no peer to compare with; the growth figures
show whether the cost stays linear in the number of waypoints, and near-linear in the number of
nets for problems of constant density (the banks grow with the net count, the gap between them
does not). The 1000-net problem takes several seconds: pass --large to run it."""
import math
import os
import sys
import time
import warnings

import numpy as np

import quarvane as q
from quarvane import extension as ext
import _timing

# The generated problems are the ones the routing tests record their routes for.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from route_problems import problem  # noqa: E402


def best_time(function, repeat=3, budget=2.0):
    return _timing.best_time(function, repeat, budget)


def manhattan_paths():
    print("_manhatan_path (coordinate form, alternating axes)")
    previous = None
    for n in (10, 1000, 100000):
        values = np.cumsum(np.full(n, 3.0))
        t = best_time(lambda: ext._manhatan_path((0, 0), (values[-1] + 5, values[-1] + 5), 0, 0, values))
        growth = f"  growth x{t / previous:6.1f} for x100" if previous else ""
        print(f"  {n:7d} waypoints: {t * 1e3:9.3f} ms  ({t / n * 1e9:7.1f} ns per waypoint){growth}")
        previous = t


def waypoint_routes():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tech = q.basic_technology()
    spec = q.PortSpec("Strip", 0.5, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
    radius = 5.0

    def two_port(end, direction):
        c = q.Component("section", tech)
        c.add_port(q.Port((0, 0), 0, spec), "P0")
        c.add_port(q.Port(end, direction, spec), "P1")
        return c

    def straight(length, **_):
        return two_port((length, 0), 180)

    def bend(angle, **_):
        a = math.radians(angle)
        return two_port((radius * math.sin(abs(a)), math.copysign(radius * (1 - math.cos(a)), angle)), angle + 180)

    def s_bend(length, offset, **_):
        return two_port((length, offset), 180)

    print("_route (zig-zag through waypoints, sections from Python factories)")
    previous = None
    for n in (10, 100, 1000):
        waypoints = [(40.0 * (i + 1), 40.0 * (i % 2), -1) for i in range(n)]
        end = (40.0 * (n + 1), 0)
        sections = []

        def run():
            c = q.Component("route", tech)
            c.add_port(q.Port((0, 0), 0, spec), "P0")
            c.add_port(q.Port(end, 180, spec), "P1")
            ext._route(c, radius, waypoints, straight, {}, bend, {}, s_bend, {})
            sections.append(len(c.references))

        t = best_time(run)
        growth = f"  growth x{t / previous:5.1f} for x10" if previous else ""
        print(f"  {n:5d} waypoints: {t * 1e3:9.2f} ms, {sections[-1]:6d} sections "
              f"({t / sections[-1] * 1e6:6.1f} us per section){growth}")
        previous = t


def auto_routes(sizes):
    print("_route_auto (two facing banks, random obstacles, constant density; one run each)")
    previous = None
    for n in sizes:
        args = problem(n)
        t0 = time.perf_counter()
        result = ext._route_auto(*args)
        t = time.perf_counter() - t0
        # Route length: each section's port-to-port distance (the chord for bends).
        length = 0.0
        for ref in args[0].references:
            if ref.component.name.startswith("route_auto_"):
                for section in ref.component.references:
                    ports = [p for ps in section.get_ports().values() for p in ps]
                    if len(ports) == 2:
                        length += float(np.hypot(*(ports[1].center - ports[0].center)))
        ratio = n / previous[0] if previous else 0
        growth = f"  growth x{t / previous[1]:5.1f} for x{ratio:.0f}" if previous else ""
        print(f"  {n:5d} nets: {t * 1e3:9.1f} ms, {result['successful_nets']:5d} routed, "
              f"{result['total_crossings']:4d} crossings, length {length:8.0f} um, "
              f"search {result['initial_route_time_us'] / 1e3:8.1f} ms + reroute "
              f"{result['reroute_time_us'] / 1e3:8.1f} ms{growth}")
        previous = (n, t)


if __name__ == "__main__":
    manhattan_paths()
    waypoint_routes()
    auto_routes((10, 100, 1000) if "--large" in sys.argv else (10, 100))
