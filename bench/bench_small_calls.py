"""The cost of one small call from Python, the calls that layout-generating scripts make millions
of times: a Polygon from a 4-point list, area(), bounds(), translate(), and Component.add of many
polygons in one call and one at a time. Beside Debian's gdspy (Polygon, area, get_bounding_box,
translate, Cell.add) when installed. Ratios are the peer's time over ours, measured in the same
run: 1 or more means we are faster. Medians of several repeats, so a loaded machine shows less."""
import statistics
import time

import quarvane as q

try:
    import gdspy
except ImportError:  # the peer is optional
    gdspy = None

SQUARE = [(0.0, 0.0), (1.5, 0.0), (1.5, 2.0), (0.0, 2.0)]


def per_call(function, calls, repeat=7):
    """Median over `repeat` runs of the time of one call, `function(calls)` making `calls` calls."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        function(calls)
        times.append((time.perf_counter() - t0) / calls)
    return statistics.median(times)


def row(label, ours, peer=None):
    text = f"{label:<46} ours {ours * 1e9:9.1f} ns"
    if peer is not None:
        text += f"   gdspy {peer * 1e9:9.1f} ns   ratio {peer / ours:5.2f}"
    print(text, flush=True)


def construct(make, points):
    def run(calls):
        for _ in range(calls):
            make(points)
    return run


def method(obj, name, *args):
    bound = getattr(obj, name)

    def run(calls):
        for _ in range(calls):
            bound(*args)
    return run


def main():
    n = 200000
    peer = gdspy.Polygon(SQUARE) if gdspy else None
    ours = q.Polygon(SQUARE)
    row("Polygon from a 4-point list", per_call(construct(q.Polygon, SQUARE), n),
        per_call(construct(gdspy.Polygon, SQUARE), n) if gdspy else None)
    row("area()", per_call(method(ours, "area"), n), per_call(method(peer, "area"), n) if gdspy else None)
    row("bounds()", per_call(method(ours, "bounds"), n),
        per_call(method(peer, "get_bounding_box"), n) if gdspy else None)
    row("translate(dx, dy)", per_call(method(ours, "translate", (0.001, 0.002)), n),
        per_call(method(peer, "translate", 0.001, 0.002), n) if gdspy else None)
    row("area() after translate()", per_call(lambda c: [ours.translate((0.001, 0)) and ours.area() for _ in range(c)], n),
        per_call(lambda c: [peer.translate(0.001, 0) and peer.area() for _ in range(c)], n) if gdspy else None)

    count = 10**5
    polygons = [q.Polygon([(x, 0), (x + 1, 0), (x + 1, 1), (x, 1)]) for x in range(count)]
    peers = [gdspy.Polygon([(x, 0), (x + 1, 0), (x + 1, 1), (x, 1)]) for x in range(count)] if gdspy else None

    def add_all(_):
        q.Component("c").add(*polygons)

    def add_each(_):
        c = q.Component("c")
        for p in polygons:
            c.add(p)

    def peer_add_all(_):
        gdspy.Cell("c", exclude_from_current=True).add(peers)

    def peer_add_each(_):
        c = gdspy.Cell("c", exclude_from_current=True)
        for p in peers:
            c.add(p)

    row(f"Component.add of {count} polygons, one call", per_call(add_all, count, 5),
        per_call(peer_add_all, count, 5) if gdspy else None)
    row(f"Component.add of {count} polygons, one at a time", per_call(add_each, count, 5),
        per_call(peer_add_each, count, 5) if gdspy else None)


if __name__ == "__main__":
    main()
