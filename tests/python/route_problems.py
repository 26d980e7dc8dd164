"""Generated many-net routing problems shared by the routing tests and the routing benchmark."""
import math
import random
import warnings

import quarvane as qv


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
