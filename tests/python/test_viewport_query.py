"""_ViewportScene.query: the hierarchical packet of a viewer window, decoded section by section
and checked against the scene it came from."""
import math
import struct
import threading
import warnings

import pytest

import quarvane as qv
from gds_bytes import aref, cell, i16, i32, label, library, rec, sref
from test_viewport_open import CONCAVE, SQUARE

Scene = qv.extension._ViewportScene
U32 = 0xFFFFFFFF


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return values

    def many(self, fmt, count):
        return [self.take(fmt) for _ in range(count)]

    def done(self):
        return self.pos == len(self.data)


def decode(packet):
    r = Reader(packet)
    magic, version, kind, flags, count, generation, total = r.take("4sIHHIQQ")
    assert (magic, version, kind, total) == (b"QLLV", 1, 2, len(packet))
    entries = r.many("IIQQ", count)
    assert [e[0] for e in entries] == [2, 3, 5, 7, 8, 9]
    raw = {e[0]: packet[e[2] : e[2] + e[3]] for e in entries}
    out = {"flags": flags, "generation": generation}

    s = Reader(raw[2])
    _, slots, proxies, occurrences, ox, oy = s.take("IIIIdd")
    directory = s.many("II", slots)
    instances = {slot: s.many("6f", n) for slot, n in directory}
    out["origin"] = (ox, oy)
    out["occurrences"] = occurrences
    out["instances"] = instances
    out["proxies"] = [
        {"cell": p[0], "kind": p[1], "box": p[2:6], "color": p[6:10]} for p in s.many("II4f4f", proxies)
    ]
    assert s.done()

    s = Reader(raw[3])
    f, l, runs, _, ox3, oy3 = s.take("IIIIdd")
    assert (ox3, oy3) == (ox, oy)
    out["fill"] = s.many("2f", f)
    s.many("3f", f)
    out["lines"] = s.many("2f", l)
    s.many("3f", l)
    out["runs"] = s.many("IIIIII4f", runs)
    assert s.done()

    s = Reader(raw[5])
    ox5, oy5, cells, total_overlays, _, _ = s.take("ddIIII")
    directory = s.many("III", cells)
    transforms = s.many("6f", total_overlays)
    out["overlays"] = {c: transforms[first : first + n] for c, first, n in directory}
    assert s.done()

    s = Reader(raw[7])
    _, _, atlas_instances, atlas_blocks, isize, bsize, _, _ = s.take("ddIIIIII")
    assert (isize, bsize) == (40, 64)
    out["atlas_instances"] = s.many("IIII6f", atlas_instances)
    out["atlas_blocks"] = s.many("IIIIII6f4f", atlas_blocks)
    assert s.done()

    out["density"] = None
    if raw[8]:
        s = Reader(raw[8])
        window = s.take("dddd")
        w, h, one, stride = s.take("IIII")
        assert one == 1 and stride == 4 * w and len(raw[8]) == 48 + 4 * w * h
        out["density"] = (window, w, h, raw[8][48:])
    out["direct"] = None
    if raw[9]:
        s = Reader(raw[9])
        box = s.take("dddd")
        w, h, one, stride = s.take("IIII")
        assert one == 1 and stride == 4 * w and len(raw[9]) == 48 + 4 * w * h
        out["direct"] = (box, w, h, raw[9][48:])
    return out


@pytest.fixture
def tree(tech):
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (10, 5)))
    leaf.add((3, 0), qv.Label("hi", (1, 2), "S"))
    top = qv.Component("TOP", tech)
    top.add((2, 0), qv.Rectangle((-5, -5), (0, 0)))
    top.add(qv.Reference(leaf, (100, 0), columns=3, rows=2, spacing=(20, 10)))
    top.add(qv.Reference(leaf, (0, -50), rotation=90))
    return Scene.from_component(top)


def leaf_translations(decoded, scene, cell=1):
    """World positions of a cell's origin recovered from its slot instances (written about the
    centre of the cell's bounds)."""
    leaf = scene.cells()[cell]
    (x0, y0), (x1, y1) = leaf["bounds"]
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    ox, oy = decoded["origin"]
    result = []
    for a, b, c, d, e, f in decoded["instances"].get(leaf["geometry_slot"], []):
        result.append((round(e - a * cx - c * cy + ox, 3), round(f - b * cx - d * cy + oy, 3)))
    return sorted(result)


ALL_LEAVES = sorted([(100.0 + 20 * c, 10.0 * r) for r in range(2) for c in range(3)] + [(0.0, -50.0)])


def test_whole_window_lists_every_occurrence(tree):
    d = decode(tree.query(-200, -200, 300, 300, generation=7))
    assert d["generation"] == 7 and d["flags"] == 0
    assert d["origin"] == (-200, -200)
    assert leaf_translations(d, tree) == ALL_LEAVES
    assert leaf_translations(d, tree, cell=0) == [(0.0, 0.0)]
    assert d["occurrences"] == 8
    # The label of LEAF at every occurrence; the rotated one carries the rotation.
    overlays = d["overlays"][1]
    assert len(overlays) == 7
    assert any(abs(t[1] - 1) < 1e-6 and abs(t[2] + 1) < 1e-6 for t in overlays)
    assert d["proxies"] == [] and d["runs"] == [] and d["density"] is None


def test_corners_in_any_order_and_window_culling(tree):
    assert tree.query(300, 300, -200, -200) == tree.query(-200, -200, 300, 300)
    # Only the first column of the array: touching its right edge at x = 110 keeps it.
    d = decode(tree.query(90, -1, 110, 20))
    assert leaf_translations(d, tree) == [(100.0, 0.0), (100.0, 10.0)]
    d = decode(tree.query(110.001, 16, 115, 20))
    assert leaf_translations(d, tree) == []



@pytest.mark.parametrize(
    "window, leaves, overlays",
    [
        # The right edge of the last column (x = 150) and the top of the last row (y = 15).
        ((150, -1, 160, 20), [(140.0, 0.0), (140.0, 10.0)], 0),
        ((150.001, -1, 160, 20), [], 0),
        ((90, 15, 200, 30), [(100.0 + 20 * c, 10.0) for c in range(3)], 0),
        ((90, 15.001, 200, 30), [], 0),
        # The label of the last instance, at (141, 12), touched from the right and the top.
        ((141, 12, 145, 14), [(140.0, 10.0)], 1),
        # Under the rotated placement the leaf spans x in [-5, 0], y in [-50, -40].
        ((-10, -60, -5, -50), [(0.0, -50.0)], 0),
        ((-10, -60, -5.001, -50), [], 0),
    ],
)
def test_lattice_edges_touching_the_window(tree, window, leaves, overlays):
    d = decode(tree.query(*window))
    assert leaf_translations(d, tree) == leaves
    assert len(d["overlays"].get(1, [])) == overlays


@pytest.mark.parametrize(
    "kwargs, expected_leaves, leaf_overlays",
    [
        ({"hidden_cells": [1]}, [], 0),
        ({"hidden_references": [[0]]}, [(0.0, -50.0)], 1),
        ({"hidden_references": [[1], [0]]}, [], 0),
        ({"hidden_layers": [(1, 0)]}, [], 7),
        ({"hidden_layers": [(3, 0)]}, ALL_LEAVES, 0),
        ({"max_depth": 1}, [], 0),
        ({"hidden_cells": [], "hidden_references": [[0, 999]] * 0}, ALL_LEAVES, 7),
    ],
)
def test_filters_are_honoured(tree, kwargs, expected_leaves, leaf_overlays):
    d = decode(tree.query(-200, -200, 300, 300, **kwargs))
    assert leaf_translations(d, tree) == expected_leaves
    assert len(d["overlays"].get(1, [])) == leaf_overlays
    # The top cell's own rectangle stays unless its layer is hidden.
    assert tree.cells()[0]["geometry_slot"] in d["instances"]


def test_budget_turns_the_rest_into_proxies(tree):
    d = decode(tree.query(-200, -200, 300, 300, max_instances=0))
    assert d["flags"] & 1
    assert d["instances"] == {}
    # The top cell stands for its whole subtree: one proxy, the top cell's occurrences all counted.
    assert [p["cell"] for p in d["proxies"]] == [0] and d["proxies"][0]["kind"] == 1
    assert d["occurrences"] == 8
    # The top cell and the single rotated LEAF fit; the 3 x 2 array does not and becomes one box.
    d = decode(tree.query(-200, -200, 300, 300, max_instances=3))
    assert leaf_translations(d, tree) == [(0.0, -50.0)]
    ((x, y, w, h),) = [p["box"] for p in d["proxies"] if p["cell"] == 1]
    assert (x - 200, y - 200, w, h) == (100, 0, 50, 15)


def test_overlay_budget_truncates(tree):
    d = decode(tree.query(-200, -200, 300, 300, max_instances=2))
    assert d["flags"] & 4
    assert len(d["overlays"][1]) == 2


@pytest.fixture
def huge(tech):
    leaf = qv.Component("CELL", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    top = qv.Component("CHIP", tech)
    top.add(qv.Reference(leaf, (0, 0), columns=10**6, rows=10**6, spacing=(2, 2)))
    return Scene.from_component(top)


def test_huge_array_is_summarised_not_iterated(huge):
    # Whole chip, no pixel sizes: the array does not fit the budget and is one proxy box.
    d = decode(huge.query(-1, -1, 2e6 + 1, 2e6 + 1))
    assert d["flags"] & 2 and d["occurrences"] == U32
    assert [(p["cell"], p["kind"]) for p in d["proxies"]] == [(1, 1)]
    assert d["instances"] == {}
    # On screen the cells are far below a pixel: a density image stands for them.
    d = decode(huge.query(-1, -1, 2e6 + 1, 2e6 + 1, viewport_width=512, viewport_height=256, min_cell_pixels=2))
    window, w, h, pixels = d["density"]
    assert (w, h) == (256, 128)
    assert window == (-1, -1, 2e6 + 1, 2e6 + 1)
    alphas = pixels[3::4]
    assert min(alphas) > 0 and d["proxies"] == []
    # Zoomed onto a few cells, they are drawn one by one.
    d = decode(huge.query(1000, 1000, 1005, 1003))
    assert sorted(len(v) for v in d["instances"].values()) == [3 * 2]


def test_atlas_records_for_small_cells(tech):
    leaf = qv.Component("SMALL", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(leaf, (0, 0), columns=50, rows=40, spacing=(2, 2)))
    scene = Scene.from_component(top)
    # 1 micrometre is one pixel: class "small", sent as one atlas block.
    d = decode(scene.query(0, 0, 100, 80, viewport_width=100, viewport_height=80, min_cell_pixels=4))
    assert d["instances"] == {} and d["atlas_instances"] == []
    (block,) = d["atlas_blocks"]
    cell, detail, slot, flag, columns, rows = block[:6]
    assert (cell, columns, rows) == (1, 50, 40) and detail in (1, 2)
    assert block[12:16] == (2.0, 0.0, 0.0, 2.0)
    # Without a minimum pixel size everything is drawn in detail.
    d = decode(scene.query(0, 0, 100, 80, viewport_width=100, viewport_height=80))
    assert d["atlas_blocks"] == [] and sum(len(v) for v in d["instances"].values()) == 2000


def test_inline_geometry_of_cells_without_slot(tech):
    # More than 4096 shapes: the cell is not resident, its own geometry travels inline.
    big = qv.Component("BIG", tech)
    for i in range(4100):
        big.add((1, 0), qv.Rectangle((2 * i, 0), (2 * i + 1, 1)))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(big, (0, 10)))
    scene = Scene.from_component(top)
    assert scene.cells()[1]["geometry_slot"] == -1
    d = decode(scene.query(0, 0, 9.5, 12))
    # Rectangles 0 to 4 meet the window (the fifth touches it at x = 8).
    ((cell, layer, datatype, fills, lines, _, *bounds),) = d["runs"]
    assert (cell, layer, datatype) == (1, 1, 0)
    assert (fills, lines) == (5 * 6, 5 * 8) == (len(d["fill"]), len(d["lines"]))
    ox, oy = d["origin"]
    xs = sorted({round(x + ox, 4) for x, _ in d["fill"]})
    assert xs == [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]
    assert {round(y + oy, 4) for _, y in d["fill"]} == {10, 11}
    assert d["occurrences"] == 5


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((0, 0, math.inf, 1), {}, ValueError, "Viewport query bounds must be finite."),
        ((math.nan, 0, 1, 1), {}, ValueError, "Viewport query bounds must be finite."),
        ((0, 0, 1, 1), {"viewport_width": -1.0}, ValueError, "Viewport dimensions and minimum cell pixels"),
        ((0, 0, 1, 1), {"min_cell_pixels": math.inf}, ValueError, "Viewport dimensions and minimum cell pixels"),
        ((0, 0, 1, 1, 0), {}, TypeError, "Viewport query options are keyword-only."),
        ((0, 0, 1, 1), {"max_instances": 2**32}, RuntimeError, "instance budget exceeds the packet limit"),
        ((0, 0, 1, 1), {"max_instances": -1}, RuntimeError, "instance budget exceeds the packet limit"),
        ((0, 0, 1, 1), {"hidden_cells": [3]}, RuntimeError, "contains an invalid cell ID."),
        ((0, 0, 1, 1), {"hidden_references": [[5]]}, RuntimeError, "contains an invalid reference path."),
        ((0, 0, 1, 1), {"hidden_references": [[]]}, RuntimeError, "contains an empty reference path."),
        ((0, 0, 1, 1), {"hidden_references": "01"}, TypeError, "must be a sequence of placement paths"),
        ((0, 0, 1, 1), {"hidden_cells": b"1"}, TypeError, "Hidden cells must be a sequence"),
        ((0, 0, 1, 1), {"hidden_cells": range(1025)}, ValueError, "not contain more than 1024 items"),
        ((0, 0, 1, 1), {"hidden_references": [[0]] * 1025}, ValueError, "more than 1024 paths"),
        ((0, 0, 1, 1), {"hidden_references": [[0] * 1024] * 65}, ValueError, "65536 total IDs"),
        ((0, 0, 1, 1), {"hidden_layers": [(1, 2, 3)]}, TypeError, "Each hidden layer must contain 2 integers."),
        ((0, 0, 1, 1), {"hidden_layers": [(2**32, 0)]}, ValueError, "Hidden layer values must fit uint32."),
        ((0, 0, 1, 1), {"hidden_layers": [(-1, 0)]}, OverflowError, ""),
    ],
)
def test_refused_requests(tree, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        tree.query(*args, **kwargs)


def test_accepted_edge_requests(tree):
    decode(tree.query(0, 0, 1, 1, max_instances=U32, viewport_width=-0.0))
    decode(tree.query(0, 0, 1, 1, hidden_layers=[(7, 7)] * 1025))
    # A zero-area window still answers.
    decode(tree.query(5, 5, 5, 5, viewport_width=100, viewport_height=100, min_cell_pixels=2))


def test_threads_share_one_scene(huge):
    windows = [(-1, -1, 2e6 + 1, 2e6 + 1), (1000, 1000, 1005, 1003), (0, 0, 5000, 100)]
    expected = [huge.query(*w, viewport_width=300, viewport_height=200, min_cell_pixels=1) for w in windows]
    results, errors = {}, []

    def run(index):
        try:
            for round_ in range(20):
                k = (index + round_) % len(windows)
                got = huge.query(*windows[k], viewport_width=300, viewport_height=200, min_cell_pixels=1)
                if got != expected[k]:
                    errors.append((index, k))
            results[index] = True
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(results) == 8


def test_overlays_of_a_huge_array_stop_at_the_budget(tech):
    leaf = qv.Component("CELL", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    leaf.add((3, 0), qv.Label("x", (0.5, 0.5)))
    top = qv.Component("CHIP", tech)
    top.add(qv.Reference(leaf, (0, 0), columns=10**6, rows=10**6, spacing=(2, 2)))
    scene = Scene.from_component(top)
    d = decode(scene.query(-1, -1, 2e6 + 1, 2e6 + 1, max_instances=1000))
    assert d["flags"] & 4
    assert len(d["overlays"][1]) == 1000
    # A window over two cells lists exactly their labels.
    d = decode(scene.query(0, 0, 3, 1))
    assert sorted(round(t[4], 3) for t in d["overlays"][1]) == [0, 2]


def square(layer, x, y):
    return (rec(8, 0) + rec(13, 2, i16(layer)) + rec(14, 2, i16(0)) +
            rec(16, 3, i32(x, y, x + 10, y, x + 10, y + 10, x, y + 10, x, y)) + rec(17, 0))


@pytest.fixture(scope="module")
def flat_scene(tmp_path_factory):
    """A flat top cell of 72000 squares on two layers (over a million mesh vertices): the scene
    carries a direct field of it."""
    path = tmp_path_factory.mktemp("flat") / "flat.gds"
    path.write_bytes(library(cell("FLAT", *[square(1 + i % 2, (i % 300) * 20, (i // 300) * 20)
                                            for i in range(72000)])))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scene = Scene.open(str(path), cache_dir="")
    assert scene.metadata()["direct_field_plane_count"] == 2
    return scene


def test_flat_layout_sends_its_direct_field_image(flat_scene):
    (x0, y0), (x1, y1) = flat_scene.metadata()["bounds"]
    view = {"viewport_width": 800.0, "viewport_height": 600.0, "min_cell_pixels": 1.0}
    d = decode(flat_scene.query(x0 - 10, y0 - 10, x1 + 10, y1 + 10, **view))
    assert d["flags"] & 8 and d["runs"] == [] and d["fill"] == []
    box, w, h, pixels = d["direct"]
    assert box == pytest.approx((x0, y0, x1, y1))
    assert 1 <= w <= 800 and 1 <= h <= 600
    alphas = pixels[3::4]
    assert min(alphas) > 0 and max(alphas) <= 255
    # With one layer hidden the other half fits the inline budget: sent whole, as one run.
    d = decode(flat_scene.query(x0 - 10, y0 - 10, x1 + 10, y1 + 10, hidden_layers=[(2, 0)], **view))
    assert d["direct"] is None and not d["flags"] & 8
    assert [(r[1], r[3], r[4]) for r in d["runs"]] == [(1, 36000 * 6, 36000 * 8)]
    # Without pixel sizes there is no image: the geometry goes inline until its budget runs out,
    # the rest as one box of the cell's own geometry.
    d = decode(flat_scene.query(x0, y0, x1, y1))
    assert d["direct"] is None and not d["flags"] & 8
    assert 0 < len(d["fill"]) + len(d["lines"]) <= 1000000
    assert [p["kind"] for p in d["proxies"]] == [0]


def test_flat_layout_zoomed_in_is_inline_by_layer(flat_scene):
    view = {"viewport_width": 800.0, "viewport_height": 600.0, "min_cell_pixels": 1.0}
    (x0, y0), (x1, y1) = flat_scene.metadata()["bounds"]
    pitch = (x1 - x0) / 5990 * 20
    # Squares 0..2 of the first row (layers 1, 2, 1).
    d = decode(flat_scene.query(x0, y0, x0 + 2.5 * pitch, y0 + 0.5 * pitch, **view))
    assert d["direct"] is None and not d["flags"] & 8
    assert [(r[1], r[3], r[4]) for r in d["runs"]] == [(1, 12, 16), (2, 6, 8)]


def test_cached_scenes_answer_as_in_memory(tmp_path):
    """A scene read back from its sidecar (tables in the mapping) gives the same packets."""
    path = tmp_path / "chip.gds"
    path.write_bytes(library(
        cell("LEAF", SQUARE, CONCAVE, label(3, "pin", 500, 500)),
        cell("TOP", aref("LEAF", 40, 30, (0, 0), (400000, 0), (0, 300000)), sref("LEAF", -5000, 0)),
    ))
    cache = str(tmp_path / "cache")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        memory = Scene.open(str(path), cache_dir="")
        Scene.open(str(path), cache_dir=cache)
        mapped = Scene.open(str(path), cache_dir=cache)
    assert mapped.metadata()["file_backed"] and mapped.metadata()["cache_hit"]
    windows = [(-10, -10, 400, 300), (1, 1, 3, 2), (-1e4, -1e4, 1e4, 1e4)]
    options = [{}, {"viewport_width": 300.0, "viewport_height": 200.0, "min_cell_pixels": 3.0},
               {"hidden_cells": [0], "max_instances": 5}, {"hidden_references": [[0]]}]
    for w in windows:
        for o in options:
            assert mapped.query(*w, **o) == memory.query(*w, **o), (w, o)


def test_first_queries_of_a_scene_answer_as_later_ones(tech):
    """What a scene's first query works out and keeps must not change any answer: the first and
    second query of a fresh scene, and two threads racing to be first, give the same bytes."""
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (2, 1)))
    leaf.add((3, 0), qv.Label("x", (1, 1), "S"))
    mid = qv.Component("MID", tech)
    mid.add(qv.Reference(leaf, (0, 0), columns=40, rows=30, spacing=(3, 2)))
    mid.add((2, 0), qv.Rectangle((0, 0), (5, 5)))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(mid, (0, 0), columns=4, rows=3, spacing=(200, 100)))
    top.add(qv.Reference(mid, (50, -300), rotation=90))
    view = {"viewport_width": 400, "viewport_height": 300}
    requests = [
        ((-400, -400, 1000, 400), {**view, "min_cell_pixels": 4}),
        ((0, 0, 30, 20), {**view, "min_cell_pixels": 4}),
        ((-400, -400, 1000, 400), {**view, "min_cell_pixels": 4, "hidden_layers": [(2, 0)]}),
        ((10, 10, 300, 150), {**view, "min_cell_pixels": 1, "max_instances": 50}),
        ((-400, -400, 1000, 400), {"hidden_cells": [1]}),
    ]

    def answers(scene):
        return [scene.query(*w, **kw) for w, kw in requests]

    fresh = Scene.from_component(top)
    first = answers(fresh)
    assert answers(fresh) == first
    # The answers draw on the atlas plan and on the overlay boxes of whole subtrees.
    assert decode(first[0])["atlas_blocks"]
    assert decode(first[1])["overlays"]

    racing = Scene.from_component(top)
    barrier = threading.Barrier(2)
    results = [None, None]

    def run(k):
        barrier.wait()
        results[k] = answers(racing)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [first, first]


def test_slotless_leaves_past_the_inline_and_proxy_limits_widen_one_box(tech):
    # A leaf of 4100 rectangles has no slot; eighteen of its occurrences spend the inline
    # vertex limit, the next 65535 fill the proxy list, and everything after that only widens
    # the overflow proxy. Those instances must not be looked at one by one: the block is 2100 x
    # 2100, more instances than a query may visit, and still no visit limit is reported.
    leaf = qv.Component("BIG", tech)
    for i in range(4100):
        leaf.add((1, 0), qv.Rectangle((i % 64, i // 64), (i % 64 + 0.5, i // 64 + 0.5)))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(leaf, (0, 0), columns=2100, rows=2100, spacing=(100, 100)))
    scene = Scene.from_component(top)
    assert scene.cells()[1]["geometry_slot"] == -1
    d = decode(scene.query(-10, -10, 210000, 210000, max_instances=U32))
    assert not d["flags"] & 32
    proxies = d["proxies"]
    assert len(proxies) == 65536 and {p["kind"] for p in proxies[:-1]} == {0}
    overflow = proxies[-1]
    assert (overflow["cell"], overflow["kind"]) == (U32, 1)
    ox, oy = d["origin"]

    def world(p):
        x, y, w, h = p["box"]
        return [x + ox, y + oy, x + ox + w, y + oy + h]

    # Instances are met row by row; the overflow box holds every one after the last listed proxy.
    x0, y0, _, _ = world(proxies[-2])
    row, column = int(round(y0 / 100)), int(round(x0 / 100)) + 1
    assert 0 < column < 2099 and row < 2098
    assert world(overflow) == pytest.approx([0, row * 100, 209900 + 63.5, 209900 + 64.5])


def test_direct_field_image_paints_each_region_in_its_layers_colour(tmp_path):
    # Layer 1 on the left half, layer 2 on the right and both over a middle band: every pixel
    # of the image carries the colour of the planes that cover it, stacked in layer order.
    squares = []
    for i in range(72000):
        x, y = (i % 300) * 20, (i // 300) * 20
        squares.append(square(1 if x < 3000 else 2, x, y))
        if 2000 <= x < 4000 and i % 2 == 0:
            squares.append(square(2 if x < 3000 else 1, x, y))
    path = tmp_path / "halves.gds"
    path.write_bytes(library(cell("FLAT", *squares)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scene = Scene.open(str(path), cache_dir="")
    assert scene.metadata()["direct_field_plane_count"] == 2
    colours = {l["layer"]: l["color"] for l in scene.layers()}
    (x0, y0), (x1, y1) = scene.metadata()["bounds"]
    view = {"viewport_width": 600.0, "viewport_height": 480.0, "min_cell_pixels": 1.0}
    d = decode(scene.query(x0, y0, x1, y1, **view))
    box, w, h, pixels = d["direct"]

    def colour_at(fx):
        column = int(fx * w)
        samples = [pixels[4 * (row * w + column) : 4 * (row * w + column) + 4] for row in range(h // 4, 3 * h // 4)]
        return [sum(p[k] for p in samples) / len(samples) for k in range(4)]

    def hue(fx):
        r, g, b, a = colour_at(fx)
        assert a > 0
        return [r / a * 255, g / a * 255, b / a * 255]

    def distance(c, layer):
        return sum((u - v) ** 2 for u, v in zip(c, colours[layer][:3])) ** 0.5

    # One plane: the colour over the alpha is the layer's own (within the bytes' rounding).
    left, right, both = hue(0.1), hue(0.9), hue(0.42)
    assert distance(left, (1, 0)) < 8 < distance(left, (2, 0))
    assert distance(right, (2, 0)) < 8 < distance(right, (1, 0))
    # Both planes: neither colour alone.
    assert distance(both, (1, 0)) > 2 and distance(both, (2, 0)) > 2
    # The squares repeat evenly upward, so each quarter of the image's rows (a large image is
    # drawn in bands of rows) carries the same paint.
    column = int(0.1 * w)
    alphas = [pixels[4 * (row * w + column) + 3] for row in range(h)]
    quarters = [sum(alphas[k * h // 4 + 2 : (k + 1) * h // 4 - 2]) / (h // 4 - 4) for k in range(4)]
    assert max(quarters) < 1.1 * min(quarters)
