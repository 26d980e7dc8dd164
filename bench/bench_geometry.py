"""Planar geometry from Python: construction, measurement, transforms, circle sampling and grid
snapping, beside Debian's gdspy (and NumPy for snapping) when installed. Ratios are our time
over theirs, measured in the same run: below 1 means we are faster."""
import math

import numpy as np

import quarvane as q
import _timing

try:
    import gdspy
except ImportError:  # the peer is optional
    gdspy = None


def best_time(function, repeat=5, budget=2.0):
    return _timing.best_time(function, repeat, budget)


def row(label, ours, peer=None, peer_name="gdspy"):
    text = f"{label:<52} {ours * 1e3:10.3f} ms"
    if peer is not None:
        text += f"   {peer_name} {peer * 1e3:10.3f} ms   ratio {ours / peer:6.2f}"
    print(text)


def ring(n, radius=100.0):
    angles = np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)
    return np.column_stack((radius * np.cos(angles), radius * np.sin(angles)))


def construction():
    print("Polygon construction from an (N, 2) float64 array")
    for n in (10**3, 10**4, 10**5, 10**6):
        # Radius grows with N so that grid snapping keeps every vertex distinct.
        points = ring(n, radius=n * 0.01 + 10)
        ours = best_time(lambda: q.Polygon(points))
        peer = best_time(lambda: gdspy.Polygon(points)) if gdspy else None
        row(f"  N = {n}", ours, peer)
    points = ring(10**5, 1010)
    listed = [tuple(p) for p in points]
    row("  N = 100000 from a list of tuples (item protocol)", best_time(lambda: q.Polygon(listed)),
        best_time(lambda: gdspy.Polygon(listed)) if gdspy else None)


def measurement():
    print("Area and bounds of 100000 polygons")
    rng = np.random.default_rng(7)
    offsets = rng.uniform(-1000, 1000, (10**5, 2))
    base = np.array([(0, 0), (3, 0), (4, 2), (1, 3), (-1, 1)], dtype=float)
    ours_polygons = [q.Polygon(base + o) for o in offsets]
    peer_polygons = [gdspy.Polygon(base + o) for o in offsets] if gdspy else None

    def our_area():
        for p in ours_polygons:
            p.area()

    def our_bounds():
        for p in ours_polygons:
            p.bounds()

    def peer_area():
        for p in peer_polygons:
            p.area()

    def peer_bounds():
        for p in peer_polygons:
            p.get_bounding_box()

    row("  area()", best_time(our_area), best_time(peer_area) if gdspy else None)
    row("  bounds()", best_time(our_bounds), best_time(peer_bounds) if gdspy else None)


def transforms():
    print("Rotation of one 100000-point polygon")
    points = ring(10**5, 1010)
    for angle in (90.0, 37.0):
        ours_polygon = q.Polygon(points)
        ours = best_time(lambda: ours_polygon.rotate(angle))
        peer = None
        if gdspy:
            peer_polygon = gdspy.Polygon(points)
            peer = best_time(lambda: peer_polygon.rotate(math.radians(angle)))
        row(f"  rotate({angle:g})", ours, peer)
    rect = q.Rectangle((0, 0), (2, 1))
    row("  Rectangle.rotate(37) x 100000 (closed form)",
        best_time(lambda: [rect.rotate(37) for _ in range(10**5)]))


def circle_sampling():
    has_tolerance = hasattr(q.config, "tolerance")
    if has_tolerance:
        print("Circle sampling as the tolerance falls (radius 100)")
    else:
        print("Circle sampling as the tolerance falls (config.tolerance not settable yet: radius grows instead)")
    old = q.config.tolerance if has_tolerance else 0.005
    try:
        for tolerance in (0.05, 0.005, 0.0005, 0.00005):
            if has_tolerance:
                q.config.tolerance = tolerance
                radius, peer_tolerance = 100.0, tolerance
            else:
                # Without a settable tolerance the same point counts come from a larger radius
                # at the default tolerance; the peer gets the same radius and tolerance.
                radius, peer_tolerance = 100.0 * 0.005 / tolerance, 0.005

            def ours():
                q.Circle(radius).to_polygon()

            count = q.Circle(radius).to_polygon().vertices.shape[0]
            peer = None
            if gdspy:
                peer = best_time(lambda: gdspy.Round((0, 0), radius, tolerance=peer_tolerance, max_points=0))
            row(f"  tolerance {tolerance:g} ({count} points, radius {radius:g})", best_time(ours), peer)
    finally:
        if has_tolerance:
            q.config.tolerance = old


def snapping():
    print("snap_to_grid on 1000000 values (peer: NumPy round to the grid)")
    rng = np.random.default_rng(3)
    values = rng.uniform(-1000, 1000, 10**6)
    points = values.reshape(-1, 2)
    grid = 0.001
    row("  numbers", best_time(lambda: q.snap_to_grid(values)),
        best_time(lambda: np.round(values / grid) * grid), "numpy")
    row("  points (500000 x 2)", best_time(lambda: q.snap_to_grid(points)),
        best_time(lambda: np.round(points / grid) * grid), "numpy")
    row("  grid_floor numbers", best_time(lambda: q.grid_floor(values)),
        best_time(lambda: np.floor(values / grid) * grid), "numpy")


def main():
    if gdspy is None:
        print("gdspy is not installed: our figures only")
    construction()
    measurement()
    transforms()
    circle_sampling()
    snapping()


if __name__ == "__main__":
    main()
