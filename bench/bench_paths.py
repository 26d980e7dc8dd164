"""Waveguide paths from Python: outline time and vertex count per section kind at the default
tolerance and ten times tighter, a path of 10^4 sections, and expression evaluation rates,
beside Debian's gdspy (FlexPath and RobustPath on the same spines) and NumPy. Ratios are our
figure over the peer's, measured in the same run: below 1 means we are faster (or use fewer
vertices).

Sharp turns with short pieces, Path((0, 0), 1).segment((L, 0)).segment(end) turning by theta,
join_limit 0 or 1: area of the two pieces' rectangles the outline leaves uncovered (µm², nonzero
fill) and the outline's least x, beside KLayout 0.28.5's DPath.polygon() of the same path:

| L | theta | uncovered before | uncovered after | least x after | KLayout on the 0.001 grid | KLayout least x |
| --- | --- | --- | --- | --- | --- | --- |
| 1 | 170° | 1.1175 | 0.0002 | -0.072 | 0.0003 | -0.072 |
| 3 | 170° | 0.0099 | 0.0012 | -0.041 | 0.0005 | -0.041 |
| 10 | 179° | 10.874 | 0.0020 | -0.007 | 0.0004 | -0.007 |
| 10 | 150° | 0 | 0.0008 | 0 | 0.0008 | 0 |
"""
import math
import time

import numpy as np

import quarvane as q
import _timing

try:
    import gdspy
except ImportError:  # the peer is optional
    gdspy = None


def best_time(function, repeat=5, budget=2.0):
    return _timing.best_time(function, repeat, budget)


def ours_outline(build):
    """Builds the path and its outline (the outline is cached, so each run builds afresh)."""
    return len(build().to_polygon().vertices)


def peer_outline(build):
    return sum(len(polygon) for polygon in build().get_polygons())


WIDTH = 0.5

# Each kind: (label, our builder, gdspy builder taking the tolerance).
KINDS = [
    (
        "segments (20 vertices)",
        lambda: q.Path((0, 0), WIDTH).segment([(10 * i, 5 * (i % 2)) for i in range(1, 21)]),
        lambda t: gdspy.FlexPath([(0, 0)] + [(10 * i, 5 * (i % 2)) for i in range(1, 21)], WIDTH, tolerance=t),
    ),
    (
        "circular arc (90 degrees, r = 10)",
        lambda: q.Path((0, 0), WIDTH).arc(-90, 0, 10),
        lambda t: gdspy.FlexPath([(0, 0)], WIDTH, tolerance=t).arc(10, -math.pi / 2, 0),
    ),
    (
        "turn (180 degrees, r = 50)",
        lambda: q.Path((0, 0), WIDTH).turn(180, 50),
        lambda t: gdspy.FlexPath([(-1e-3, 0), (0, 0)], WIDTH, tolerance=t).turn(50, "ll"),
    ),
    (
        "Euler bend (90 degrees, r = 10, p = 0.5)",
        lambda: q.Path((0, 0), WIDTH).turn(90, 10, euler_fraction=0.5),
        None,
    ),
    (
        "S bend (40 x 10)",
        lambda: q.Path((0, 0), WIDTH).s_bend((40, 10)),
        lambda t: gdspy.RobustPath((0, 0), WIDTH, tolerance=t).smooth([(20, 5), (40, 10)], angles=[0, None, 0]),
    ),
    (
        "Bezier (cubic, 40 x 10)",
        lambda: q.Path((0, 0), WIDTH).bezier([(20, 0), (20, 10), (40, 10)]),
        lambda t: gdspy.FlexPath([(0, 0)], WIDTH, tolerance=t).bezier([(20, 0), (20, 10), (40, 10)]),
    ),
    (
        "parametric (sine, 40 long)",
        lambda: q.Path((0, 0), WIDTH).parametric(("40 * u", "2 * sin(2 * pi * u)"), ("40", "4 * pi * cos(2 * pi * u)")),
        lambda t: gdspy.RobustPath((0, 0), WIDTH, tolerance=t).parametric(
            lambda u: (40 * u, 2 * np.sin(2 * np.pi * u)), lambda u: (40, 4 * np.pi * np.cos(2 * np.pi * u))
        ),
    ),
    (
        "linear taper segment (0.5 -> 2)",
        lambda: q.Path((0, 0), WIDTH).segment((40, 0), width=2),
        lambda t: gdspy.RobustPath((0, 0), WIDTH, tolerance=t).segment((40, 0), width=2),
    ),
]


def section_kinds():
    default = q.config.tolerance
    for factor, label in ((1, "default tolerance"), (10, "tolerance / 10")):
        tolerance = default / factor
        q.config.tolerance = tolerance
        print(f"Outline of one section ({label}: {tolerance:g} um)")
        for name, ours, peer in KINDS:
            t_ours = best_time(lambda: ours_outline(ours))
            n_ours = ours_outline(ours)
            text = f"  {name:<42} {t_ours * 1e3:8.3f} ms {n_ours:6d} vertices"
            if gdspy and peer:
                t_peer = best_time(lambda: peer_outline(lambda: peer(tolerance)))
                n_peer = peer_outline(lambda: peer(tolerance))
                text += (f"   gdspy {t_peer * 1e3:8.3f} ms {n_peer:6d} vertices"
                         f"   time ratio {t_ours / t_peer:5.2f}  vertex ratio {n_ours / n_peer:5.2f}")
            print(text)
    q.config.tolerance = default


def long_path(sections=10**4):
    print(f"Path of {sections} sections (alternating 90-degree turns, r = 5)")

    def ours():
        path = q.Path((0, 0), WIDTH)
        for i in range(sections):
            path.turn(90 if i % 2 == 0 else -90, 5)
        return path

    t_build = best_time(ours, repeat=3)
    path = ours()
    t_outline = best_time(lambda: ours().to_polygon(), repeat=3) - t_build
    n_ours = len(path.to_polygon().vertices)
    print(f"  ours:  build {t_build * 1e3:9.2f} ms   outline {t_outline * 1e3:9.2f} ms   {n_ours} vertices")
    if gdspy:
        # One run each: gdspy takes seconds here.
        t0 = time.perf_counter()
        flex = gdspy.FlexPath([(-1e-3, 0), (0, 0)], WIDTH, tolerance=q.config.tolerance, max_points=0)
        for i in range(sections):
            flex.turn(5, "l" if i % 2 == 0 else "r")
        t1 = time.perf_counter()
        polygons = flex.get_polygons()
        t2 = time.perf_counter()
        n_peer = sum(len(polygon) for polygon in polygons)
        print(f"  gdspy: build {(t1 - t0) * 1e3:9.2f} ms   outline {(t2 - t1) * 1e3:9.2f} ms   {n_peer} vertices"
              f"   outline ratio {t_outline / (t2 - t1):5.2f}")


def expressions(count=200000):
    print("Expression evaluations per second: sin(u) * exp(-u^2) + u^3")
    expression = q.Expression("u", "sin(u) * exp(-u^2) + u^3")
    values = np.linspace(-2, 2, count)

    def ours_scalar():
        for v in values[:20000]:
            expression(v)

    t = best_time(ours_scalar, repeat=3)
    print(f"  Expression called once per value     {20000 / t:14.0f} /s")
    # The core walks the compiled tree once per sample when a parametric path is sampled.
    path_expression = q.Expression("u", [("x", "40 * u"), ("y", "sin(u) * exp(-u^2) + u^3"), ("dx", "40"),
                                         ("dy", "cos(u) * exp(-u^2) - 2 * u * sin(u) * exp(-u^2) + 3 * u^2")])
    q_tol = q.config.tolerance
    q.config.tolerance = 1e-5
    path = q.Path((0, 0), 0).parametric(path_expression, max_evals=10**7)
    t_path = best_time(lambda: path.copy().spine(), repeat=3)
    points = len(path.spine())
    q.config.tolerance = q_tol
    print(f"  parametric spine ({points} vertices)    {points * 5 / t_path:14.0f} /s (about 5 evaluations per vertex)")

    def numpy_scalar():
        for v in values[:20000]:
            math.sin(v) * math.exp(-v * v) + v ** 3

    t_np = best_time(numpy_scalar, repeat=3)
    print(f"  Python math once per value           {20000 / t_np:14.0f} /s")
    t_vec = best_time(lambda: np.sin(values) * np.exp(-values ** 2) + values ** 3, repeat=5)
    print(f"  NumPy over an array of {count}     {count / t_vec:14.0f} /s")


if __name__ == "__main__":
    section_kinds()
    long_path()
    expressions()
