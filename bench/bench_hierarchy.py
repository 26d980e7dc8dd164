"""Hierarchies from Python: filling a component, deep copies of a cell tree, top-level and
dependency walks over a layered DAG, and a native-file round trip, beside Debian's gdspy
(Cell, CellReference, CellArray, pickle) when installed. Ratios are our time over theirs,
measured in the same run: below 1 means we are faster.

The default sizes keep the run to seconds; --full uses 10^6 rectangles, a 10^4-cell tree and a
10-level DAG with 10^5 references."""
import argparse
import copy
import math
import os
import pickle
import tempfile
import time
import warnings

import quarvane as q
from _timing import best_time

try:
    import gdspy
except ImportError:  # the peer is optional
    gdspy = None


def row(label, ours, peer=None, peer_name="gdspy"):
    text = f"{label:<52} {ours * 1e3:10.2f} ms"
    if peer is not None:
        text += f"   {peer_name} {peer * 1e3:10.2f} ms   ratio {ours / peer:6.2f}"
    print(text)


def timed_fill(make, add, repeat=3):
    """Best time of the add call alone, on a fresh cell each run (made and dropped untimed)."""
    best = math.inf
    for _ in range(repeat):
        cell = make()
        t0 = time.perf_counter()
        add(cell)
        best = min(best, time.perf_counter() - t0)
        del cell
    return best


def fill(tech, count):
    rects = [q.Rectangle((i, 0), (i + 0.5, 1)) for i in range(count)]
    ours = timed_fill(lambda: q.Component("fill", tech), lambda c: c.add((1, 0), iter(rects)))
    peer = None
    if gdspy:
        shapes = [gdspy.Rectangle((i, 0), (i + 0.5, 1), layer=1) for i in range(count)]
        peer = timed_fill(lambda: gdspy.Cell("fill", exclude_from_current=True), lambda c: c.add(shapes))
    row(f"add {count} rectangles to a component", ours, peer)


def make_tree(count, make_cell, place, shape):
    """A tree of `count` cells, four children each, one shape per cell."""
    cells = [make_cell(f"c{i}") for i in range(count)]
    for i, cell in enumerate(cells):
        shape(cell, i)
        for child in range(4 * i + 1, min(4 * i + 5, count)):
            place(cell, cells[child], child)
    return cells


def deep_copy(tech, count):
    ours_cells = make_tree(count, lambda n: q.Component(n, tech),
                           lambda c, child, i: c.add(q.Reference(child, (i, 0))),
                           lambda c, i: c.add((1, 0), q.Rectangle((0, 0), (1, 1))))
    ours = best_time(lambda: copy.deepcopy(ours_cells[0]))
    peer = None
    if gdspy:
        peer_cells = make_tree(count, lambda n: gdspy.Cell(n, exclude_from_current=True),
                               lambda c, child, i: c.add(gdspy.CellReference(child, (i, 0))),
                               lambda c, i: c.add(gdspy.Rectangle((0, 0), (1, 1), layer=1)))
        peer = best_time(lambda: copy.deepcopy(peer_cells[0]))
    row(f"deep copy of a {count}-cell tree", ours, peer)


def make_dag(levels, width, fan, make_cell, place):
    """`levels` rows of `width` cells; each cell places `fan` cells of the row below (an array
    every fourth time). Built top down, as a design is drawn."""
    rows = [[make_cell(f"l{l}c{c}") for c in range(width)] for l in range(levels)]
    for l in range(levels - 1):
        for c, cell in enumerate(rows[l]):
            for k in range(fan):
                place(cell, rows[l + 1][(c * 7 + k * 13) % width], k)
    return [cell for row_ in rows for cell in row_]


def build_dags(tech, levels, width, fan):
    def place_ours(cell, child, k):
        cell.add(q.Reference(child, (k, 0), columns=2 if k % 4 == 0 else 1, spacing=(1, 1)))

    ours = make_dag(levels, width, fan, lambda n: q.Component(n, tech), place_ours)
    if not gdspy:
        return ours, None, None
    library = gdspy.GdsLibrary()

    def make_peer(name):
        cell = gdspy.Cell(name, exclude_from_current=True)
        library.add(cell)
        return cell

    def place_peer(cell, child, k):
        if k % 4 == 0:
            cell.add(gdspy.CellArray(child, 2, 1, (1, 1), (k, 0)))
        else:
            cell.add(gdspy.CellReference(child, (k, 0)))

    return ours, make_dag(levels, width, fan, make_peer, place_peer), library


def dag_walks(tech, levels, references):
    width = 100
    fan = max(1, references // ((levels - 1) * width))
    ours_cells, peer_cells, library = build_dags(tech, levels, width, fan)
    total = (levels - 1) * width * fan
    ours_top = best_time(lambda: q.find_top_level(iter(ours_cells)))
    row(f"find_top_level, {levels}-level DAG, {total} references", ours_top,
        best_time(library.top_level) if library else None)
    ours_dependencies = best_time(lambda: [c.dependencies() for c in ours_cells[:width]])
    # gdspy walks a shared cell once per path, which grows as fan^levels: only a shallow DAG
    # can be timed beside it.
    row(f"dependencies of {width} top cells, {levels} levels", ours_dependencies)
    shallow_ours, shallow_peer, _ = build_dags(tech, 3, width, fan)
    row(f"dependencies of {width} top cells, 3 levels",
        best_time(lambda: [c.dependencies() for c in shallow_ours[:width]]),
        best_time(lambda: [c.get_dependencies(True) for c in shallow_peer[:width]]) if shallow_peer else None)
    return ours_cells, peer_cells


def round_trip(ours_cells, peer_cells):
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "dag.qlf")
    top = q.find_top_level(iter(ours_cells))

    def ours():
        q.write_qlf(path, *top)
        q.load_qlf(path)

    ours_time = best_time(ours)
    peer = None
    if peer_cells is not None:
        peer_top = [c for c in peer_cells if c.name.startswith("l0")]
        peer = best_time(lambda: pickle.loads(pickle.dumps(peer_top, protocol=pickle.HIGHEST_PROTOCOL)))
    row(f"native file round trip ({len(ours_cells)} components)", ours_time, peer, "pickle")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--full", action="store_true", help="the sizes of the performance goals")
    args = parser.parse_args()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tech = q.basic_technology()
    rectangles, cells, references = (10**6, 10**4, 10**5) if args.full else (10**5, 2000, 10**4)
    if gdspy is None:
        print("gdspy not installed: our figures only")
    fill(tech, rectangles)
    deep_copy(tech, cells)
    ours_cells, peer_cells = dag_walks(tech, 10, references)
    round_trip(ours_cells, peer_cells)


if __name__ == "__main__":
    main()
