"""Connectivity: netlist extraction on square arrays of four-port cells placed as individual
references and connected edge to edge, with the growth from 10^2 to 10^4 instances, and port
detection on one component of about 10^6 polygon edges. The peer of the netlist is the same
pairing (ports bucketed by centre, facing ports paired) written in plain Python over
precomputed centres; ratios are our time over the peer's: below 1 means we are faster."""
import time
import warnings

import quarvane as q
import _timing


def best_time(function, repeat=3, budget=5.0):
    return _timing.best_time(function, repeat, budget)


with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    TECH = q.basic_technology()
SPEC = q.PortSpec("strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
PITCH = 10


def cell():
    c = q.Component("cell", TECH)
    c.add_port(q.Port((0, 5), 0, SPEC), "W")
    c.add_port(q.Port((10, 5), 180, SPEC), "E")
    c.add_port(q.Port((5, 0), 90, SPEC), "S")
    c.add_port(q.Port((5, 10), 270, SPEC), "N")
    return c


def array(side):
    c = cell()
    top = q.Component(f"array_{side}", TECH)
    for j in range(side):
        for i in range(side):
            top.add_reference(q.Reference(c, (PITCH * i, PITCH * j)))
    return top


def python_peer(side):
    """The pairing alone, over centres computed beforehand."""
    ports = []
    for j in range(side):
        for i in range(side):
            x, y = PITCH * i, PITCH * j
            ports += [((x, y + 5), 0), ((x + 10, y + 5), 180), ((x + 5, y), 90), ((x + 5, y + 10), 270)]

    def run():
        buckets = {}
        for index, (centre, direction) in enumerate(ports):
            buckets.setdefault(centre, []).append((index, direction))
        connections = []
        for items in buckets.values():
            while items:
                a = items.pop(0)
                for k, b in enumerate(items):
                    if (a[1] - 180 - b[1]) % 360 == 0:
                        connections.append((a[0], b[0]))
                        del items[k]
                        break
        return connections

    return run


def netlists():
    print("Netlist extraction, N x N cells of four ports, edge to edge")
    previous = None
    for side in (10, 32, 100):
        top = array(side)
        n = side * side
        netlist = top.get_netlist(suppress_warnings=True)
        expected = 2 * side * (side - 1)
        assert len(netlist["connections"]) == expected, (len(netlist["connections"]), expected)
        ours = best_time(lambda: top.get_netlist(suppress_warnings=True))
        peer = best_time(python_peer(side))
        growth = ""
        if previous is not None:
            per_instance = (ours / n) / (previous[0] / previous[1])
            growth = f"   time per instance x{per_instance:5.2f} vs previous"
        print(f"  {n:6d} instances, {expected:6d} connections   {ours * 1e3:9.2f} ms"
              f"   Python pairing {peer * 1e3:9.2f} ms   ratio {ours / peer:6.2f}{growth}")
        previous = (ours, n)


def comb(teeth):
    """One polygon with `teeth` teeth of the profile width: 4 edges per tooth."""
    points = [(0, 0)]
    for i in range(teeth):
        x = 1.5 * i
        points += [(x + 1.0, 0), (x + 1.0, -10), (x + 1.5, -10), (x + 1.5, 0)]
    points += [(1.5 * teeth, 5), (0, 5)]
    c = q.Component("comb", TECH)
    c.add((1, 0), q.Polygon(points))
    return c


def detection():
    print("Port detection on one polygon")
    previous = None
    for teeth in (25000, 250000):
        c = comb(teeth)
        try:
            t0 = time.perf_counter()
            ports = c.detect_ports([SPEC])
            t = time.perf_counter() - t0
        except NotImplementedError:
            print("  Component.detect_ports is not available in this build; skipped")
            return
        assert len(ports) == teeth
        growth = "" if previous is None else f"   time per edge x{(t / teeth) / (previous[0] / previous[1]):5.2f} vs previous"
        print(f"  {4 * teeth + 2:8d} edges   {len(ports):7d} ports   {t * 1e3:9.2f} ms{growth}")
        previous = (t, teeth)


if __name__ == "__main__":
    netlists()
    detection()
