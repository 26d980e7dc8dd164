"""Walks over a deep hierarchy beside Debian's gdspy: bounds, flattening, polygons of one
layer at full depth and the SVG drawing of a component with many shapes. Each level places the
level below four times, so a 10-level tree reaches 4^10 (about 10^6) placements of one leaf;
the tree is built twice, once axis-aligned and once with every placement at 45 degrees.
Ratios are our time over theirs, measured in the same run: below 1 means we are faster.

The default sizes keep the run to seconds; --full uses the 10-level tree and 10^5 shapes."""
import argparse
import io
import warnings

import quarvane as q
import _timing

try:
    import gdspy
except ImportError:  # the peer is optional
    gdspy = None


def best_time(function, repeat=3, budget=5.0):
    return _timing.best_time(function, repeat, budget)


def row(label, ours, peer=None):
    text = f"{label:<56} {ours * 1e3:10.2f} ms"
    if peer is not None:
        text += f"   gdspy {peer * 1e3:10.2f} ms   ratio {ours / peer:6.3f}"
    print(text)


def our_tree(levels, angle, technology):
    leaf = q.Component("leaf", technology)
    leaf.add((1, 0), q.Rectangle((0, 0), (1, 0.5)), q.Rectangle((0, 1), (0.5, 2)))
    leaf.add((2, 0), q.Rectangle((0, 0), (2, 2)))
    level = leaf
    for i in range(levels):
        up = q.Component(f"level{i}", technology)
        step = 3 * 2**i
        for k in range(4):
            up.add(q.Reference(level, ((k % 2) * step, (k // 2) * step), rotation=angle))
        level = up
    return level


def peer_tree(levels, angle):
    leaf = gdspy.Cell(f"leaf{angle}", exclude_from_current=True)
    leaf.add(gdspy.Rectangle((0, 0), (1, 0.5), layer=1))
    leaf.add(gdspy.Rectangle((0, 1), (0.5, 2), layer=1))
    leaf.add(gdspy.Rectangle((0, 0), (2, 2), layer=2))
    level = leaf
    for i in range(levels):
        up = gdspy.Cell(f"level{i}_{angle}", exclude_from_current=True)
        step = 3 * 2**i
        for k in range(4):
            up.add(gdspy.CellReference(level, ((k % 2) * step, (k // 2) * step), rotation=angle))
        level = up
    return level


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="10 levels (10^6 placements) and 10^5 shapes")
    options = parser.parse_args()
    levels = 10 if options.full else 7
    shapes = 100000 if options.full else 10000
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = q.basic_technology()
    print(f"{4 ** levels} placements over {levels} levels; SVG of {shapes} shapes")

    for angle in (0, 45):
        ours = our_tree(levels, angle, technology)
        peer = peer_tree(levels, angle) if gdspy else None
        tag = f"[{angle:2d} deg]"
        t = best_time(lambda: ours.bounds())
        p = best_time(lambda: peer.get_bounding_box()) if peer else None
        if peer:
            # gdspy caches a cell's box in the cell: clear the caches so every run measures.
            def peer_bounds():
                for cell in peer.get_dependencies(True) | {peer}:
                    cell._bb_valid = False
                return peer.get_bounding_box()

            p = best_time(peer_bounds)
        row(f"{tag} bounds", t, p)

        t = best_time(lambda: ours.get_structures((1, 0)), repeat=1)
        p = best_time(lambda: peer.get_polygons(by_spec=(1, 0)), repeat=1) if peer else None
        row(f"{tag} polygons of one layer, full depth", t, p)

        t = best_time(lambda: ours.copy(deep=False).flatten(), repeat=1)
        p = best_time(lambda: peer.copy("flat", exclude_from_current=True).flatten(), repeat=1) if peer else None
        row(f"{tag} flatten", t, p)

    flat = q.Component("many", technology)
    flat.add((1, 0), *[q.Rectangle((i % 300, i // 300), (i % 300 + 0.5, i // 300 + 0.5)) for i in range(shapes)])
    t = best_time(lambda: flat._repr_svg_(), repeat=1)
    p = None
    # Older gdspy releases (Debian's 1.4) have no SVG writer: then our figure stands alone.
    if gdspy and hasattr(gdspy.Cell, "write_svg"):
        cell = gdspy.Cell("many", exclude_from_current=True)
        for i in range(shapes):
            cell.add(gdspy.Rectangle((i % 300, i // 300), (i % 300 + 0.5, i // 300 + 0.5), layer=1))
        p = best_time(lambda: cell.write_svg(io.StringIO()), repeat=1)
    row("_repr_svg_ of a flat component", t, p)


if __name__ == "__main__":
    main()
