"""Content views and flattening of a wide component beside Debian's gdspy: one top cell holding
N references to one leaf, each reference a 2 x 2 array (the shape that once took time quadratic
in N) or a single placement, N from 10^4 upward. Our figures are `get_structures` (all layers
and one layer), `get_labels` and `flatten`; gdspy's are `get_polygons(by_spec=True)` and
`flatten` of the same cells. Ratios are our time over theirs in the same run (below 1: we are
faster), and the last column is our time per reference, which stays flat when the views are
linear in what they return.

The default sizes keep the run to seconds; --full adds 2 * 10^5 references."""
import argparse
import warnings

import quarvane as q
import _timing

try:
    import gdspy
except ImportError:  # the peer is optional
    gdspy = None


def ours(n, grid, technology):
    leaf = q.Component("leaf", technology)
    leaf.add((1, 0), q.Rectangle((0, 0), (1, 0.5)))
    leaf.add((2, 0), q.Rectangle((0, 0), (0.5, 0.5)), q.Label("x", (0, 0)))
    top = q.Component("top", technology)
    for i in range(n):
        top.add(q.Reference(leaf, (4 * i, 0), columns=grid, rows=grid, spacing=(1.5, 1)))
    return top


def peer(n, grid, tag):
    leaf = gdspy.Cell(f"leaf{tag}", exclude_from_current=True)
    leaf.add(gdspy.Rectangle((0, 0), (1, 0.5), layer=1))
    leaf.add(gdspy.Rectangle((0, 0), (0.5, 0.5), layer=2))
    leaf.add(gdspy.Label("x", (0, 0), layer=2))
    top = gdspy.Cell(f"top{tag}", exclude_from_current=True)
    for i in range(n):
        if grid == 1:
            top.add(gdspy.CellReference(leaf, (4 * i, 0)))
        else:
            top.add(gdspy.CellArray(leaf, grid, grid, (1.5, 1), (4 * i, 0)))
    return top


def row(label, n, mine, theirs=None):
    text = f"{label:<40} {mine * 1e3:10.2f} ms"
    if theirs is not None:
        text += f"   gdspy {theirs * 1e3:10.2f} ms   ratio {mine / theirs:6.3f}"
    else:
        text += " " * 39
    text += f"   {mine / n * 1e6:8.3f} us/reference"
    print(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="also 2 * 10^5 references")
    options = parser.parse_args()
    sizes = [10000, 40000] + ([200000] if options.full else [])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = q.basic_technology()
    for grid in (2, 1):
        for n in sizes:
            top = ours(n, grid, technology)
            other = peer(n, grid, f"{grid}_{n}") if gdspy else None
            tag = f"[{n} x {grid}x{grid}]"
            t = _timing.best_time(lambda: top.get_structures())
            p = _timing.best_time(lambda: other.get_polygons(by_spec=True)) if other else None
            row(f"get_structures {tag}", n, t, p)
            row(f"get_structures((1, 0)) {tag}", n, _timing.best_time(lambda: top.get_structures((1, 0))))
            row(f"get_labels {tag}", n, _timing.best_time(lambda: top.get_labels()))

            def flatten_ours():
                ours(n, grid, technology).flatten()

            def flatten_peer():
                peer(n, grid, f"f{grid}_{n}").flatten()

            # Both sides rebuild their tree inside the timed call, so the ratio compares like for like.
            row(f"build + flatten {tag}", n, _timing.best_time(flatten_ours, repeat=1),
                _timing.best_time(flatten_peer, repeat=1) if gdspy else None)


if __name__ == "__main__":
    main()
