"""_ViewportScene.raster: the packet, the pixels of known geometry in the three display modes,
visibility, budgets and argument checks."""
import struct
import threading

import pytest

import quarvane as qv

Scene = qv.extension._ViewportScene

RED = (200, 100, 50, 128)
BLUE = (20, 40, 220, 255)


@pytest.fixture(scope="module")
def tech():
    layers = {
        "RED": qv.LayerSpec((1, 0), "red", RED, "solid"),
        "BLUE": qv.LayerSpec((2, 0), "blue", BLUE, "hollow"),
        "HATCH": qv.LayerSpec((3, 0), "hatch", BLUE, "|"),
    }
    return qv.Technology("T", "1", layers, [], {}, qv.basic_technology().background_medium)


def decode(packet):
    """Header fields and the image as rows (bottom first) of RGBA tuples."""
    magic, version, kind, flags, sections, generation, total = struct.unpack_from("<4sIHHIQQ", packet, 0)
    assert (magic, version, kind, flags, sections, total) == (b"QLLV", 1, 3, 0, 1, len(packet))
    section, section_flags, offset, size = struct.unpack_from("<IIQQ", packet, 32)
    assert (section, section_flags, offset, size) == (11, 0, 56, len(packet) - 56)
    x0, y0, x1, y1, w, h, stride, one_a, one_b, one_c, cw, ch, mode, status, work = struct.unpack_from(
        "<4d10IQ", packet, 56
    )
    assert (stride, one_a, one_b, one_c) == (4 * w, 1, 1, 1)
    image = None
    if status == 1:
        pixels = packet[136:]
        assert len(pixels) == 4 * w * h
        image = [[tuple(pixels[4 * (y * w + x) : 4 * (y * w + x) + 4]) for x in range(w)] for y in range(h)]
    else:
        assert len(packet) == 136
    return {
        "generation": generation,
        "box": (x0, y0, x1, y1),
        "size": (w, h),
        "content": (cw, ch),
        "mode": mode,
        "status": status,
        "work": work,
        "image": image,
    }


def raster(scene, x0=0.0, y0=0.0, x1=64.0, y1=32.0, size=(64, 32), content=None, at=(0, 0), mode="filled", **kw):
    content = content or size
    args = dict(
        viewport_world_x0=x0,
        viewport_world_y0=y0,
        viewport_world_x1=x1,
        viewport_world_y1=y1,
        generation=kw.pop("generation", 5),
        content_width=content[0],
        content_height=content[1],
        viewport_width=size[0],
        viewport_height=size[1],
        viewport_pixel_x=at[0],
        viewport_pixel_y=at[1],
        effective_dpr=kw.pop("effective_dpr", 1.0),
        display_mode=mode,
        max_depth=kw.pop("max_depth", 0),
        hidden_layers=kw.pop("hidden_layers", None),
    )
    args.update(kw)
    return scene.raster(**args)


def premultiplied(colour, alpha):
    return tuple((c * alpha + 127) // 255 for c in colour[:3]) + (alpha,)


def fill_alpha(a):
    return min(255, max(0, round(255 * (a / 255) ** 0.3)))


@pytest.fixture(scope="module")
def rectangle_scene(tech):
    top = qv.Component("TOP", tech)
    top.add((1, 0), qv.Rectangle((10, 5), (20, 9)))
    top.add((2, 0), qv.Rectangle((40, 20), (50, 30)))
    return Scene.from_component(top)


def transparent_outside(image, x0, y0, x1, y1):
    return all(
        p == (0, 0, 0, 0)
        for y, row in enumerate(image)
        for x, p in enumerate(row)
        if not (x0 <= x <= x1 and y0 <= y <= y1)
    )


def test_packet_header_and_border(rectangle_scene):
    packet = raster(rectangle_scene, generation=2**64 - 1)
    info = decode(packet)
    assert info["generation"] == 2**64 - 1
    assert info["size"] == (66, 34) and info["content"] == (64, 32) and info["mode"] == 1
    # One border pixel of 1 um on each side.
    assert info["box"] == pytest.approx((-1, -1, 65, 33))
    assert info["status"] == 1 and info["work"] > 0
    assert len(packet) == 56 + 80 + 4 * 66 * 34
    one = decode(raster(rectangle_scene, content=(1, 1), at=(12, 6)))
    assert one["size"] == (3, 3)
    assert one["box"] == pytest.approx((11, 5, 14, 8))
    assert raster(rectangle_scene) == packet[:16] + struct.pack("<Q", 5) + packet[24:]


def test_filled_rectangle_pixels(rectangle_scene):
    image = decode(raster(rectangle_scene, hidden_layers=[(2, 0)]))["image"]
    # Image pixel x shows viewport pixel x - 1, i.e. world [x - 1, x]: the rectangle covers
    # image columns 11..20 and rows 6..9. Away from its outline every pixel holds the fill.
    fill = premultiplied(RED, fill_alpha(RED[3]))
    assert fill_alpha(128) == 207
    for y in (7, 8):
        for x in range(12, 20):
            assert image[y][x] == fill, (x, y)
    # The outline is opaque: in the pixels along the edges one subsample column (or row) of
    # two holds the stroke, the other the fill; outside, it reaches one subsample beyond.
    half = (2 * 255 + 2 * 207 + 2) // 4
    assert [image[6][15][3], image[9][15][3], image[7][11][3], image[7][20][3]] == [half] * 4
    assert [image[5][15][3], image[10][15][3], image[7][10][3], image[7][21][3]] == [128] * 4
    assert transparent_outside(image, 10, 5, 21, 10)


def test_outline_mode_leaves_the_interior_empty(rectangle_scene):
    image = decode(raster(rectangle_scene, mode="outline", hidden_layers=[(2, 0)]))["image"]
    for y in (7, 8):
        for x in range(12, 20):
            assert image[y][x] == (0, 0, 0, 0)
    # Half the subsamples of the edge pixels are stroked, opaque; pixels are premultiplied.
    half = tuple((c * 2 + 2) // 4 for c in RED[:3]) + (128,)
    assert image[7][11] == image[7][10] == half
    assert transparent_outside(image, 10, 5, 21, 10)


def test_hidden_layers_are_absent(rectangle_scene):
    both = decode(raster(rectangle_scene))["image"]
    assert both[7][15] != (0, 0, 0, 0) and both[25][45][3] == 255
    only_blue = decode(raster(rectangle_scene, hidden_layers=[(1, 0), (1, 0), (9, 9)]))["image"]
    assert only_blue[7][15] == (0, 0, 0, 0)
    assert only_blue[25][42] == both[25][42]
    assert decode(raster(rectangle_scene, hidden_layers=[(1, 0), (2, 0)]))["status"] == 3


def test_hatched_mode(tech):
    top = qv.Component("TOP", tech)
    top.add((1, 0), qv.Rectangle((2, 2), (30, 30)))  # solid: a plain fill at alpha 77
    top.add((2, 0), qv.Rectangle((34, 2), (62, 30)))  # hollow: outline only
    scene = Scene.from_component(top)
    image = decode(raster(scene, mode="hatched"))["image"]
    assert image[16][16] == premultiplied(RED, 77)
    assert image[16][48] == (0, 0, 0, 0)
    assert image[16][34][3] == image[16][35][3] == 128
    # In filled mode the hollow layer is filled too.
    filled = decode(raster(scene, mode="filled"))["image"]
    assert filled[16][48] == premultiplied(BLUE, 255)

    lines = Scene.from_component(qv.Component("H", tech).add((3, 0), qv.Rectangle((0, 0), (64, 32))))
    row = decode(raster(lines, mode="hatched"))["image"][16]
    alphas = [p[3] for p in row[3:63]]
    # Vertical lines every 16 pixels at hatch alpha 166 at most (the layer's phase puts their
    # centres 0.26 pixels off the nearest pixel centre), nothing between them.
    assert 150 < max(alphas) < 166 and alphas.count(0) > 30
    assert alphas[:44] == alphas[16:60]
    assert all(p[:3] == tuple((c * p[3] + 127) // 255 for c in BLUE[:3]) for p in row if p[3])


@pytest.fixture(scope="module")
def hierarchy(tech):
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (4, 4)))
    mid = qv.Component("MID", tech)
    mid.add((2, 0), qv.Rectangle((0, 0), (2, 2)))
    mid.add(qv.Reference(leaf, (4, 0)))
    top = qv.Component("TOP", tech)
    top.add((1, 0), qv.Rectangle((0, 20), (4, 24)))
    top.add(qv.Reference(mid, (10, 2), columns=3, rows=1, spacing=(16, 0)))
    return Scene.from_component(top)


def lit(image, x, y):
    return image[y + 1][x + 1][3] != 0


def test_depth_and_visibility(hierarchy):
    full = decode(raster(hierarchy))["image"]
    # Top geometry, MID's own square, and LEAF in each of the three instances.
    assert lit(full, 2, 22) and lit(full, 11, 3) and lit(full, 16, 4) and lit(full, 48, 4)
    top_only = decode(raster(hierarchy, max_depth=1))["image"]
    assert lit(top_only, 2, 22) and not lit(top_only, 11, 3) and not lit(top_only, 16, 4)
    two = decode(raster(hierarchy, max_depth=2))["image"]
    assert lit(two, 11, 3) and not lit(two, 16, 4)

    cells = [c["name"] for c in hierarchy.cells()]
    no_leaf = decode(raster(hierarchy, hidden_cells=[cells.index("LEAF")]))["image"]
    assert lit(no_leaf, 11, 3) and not lit(no_leaf, 16, 4) and not lit(no_leaf, 48, 4)
    assert decode(raster(hierarchy, hidden_cells=[cells.index("TOP")]))["status"] == 3
    # Hiding the path TOP -> MID (placement 0) -> LEAF hides LEAF in every instance of that
    # placement, and nothing else.
    mid_placement = hierarchy.cells()[cells.index("TOP")]["placement_range"][0]
    leaf_placement = hierarchy.cells()[cells.index("MID")]["placement_range"][0]
    no_path = decode(raster(hierarchy, hidden_references=[[mid_placement, leaf_placement]]))["image"]
    assert lit(no_path, 11, 3) and lit(no_path, 2, 22) and not lit(no_path, 16, 4) and not lit(no_path, 48, 4)


def test_sub_pixel_instances_become_dots(tech):
    dot = qv.Component("DOT", tech)
    dot.add((2, 0), qv.Rectangle((0, 0), (0.2, 0.2)))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(dot, (0.5, 0.5), columns=20, rows=10, spacing=(3, 3)))
    scene = Scene.from_component(top)
    image = decode(raster(scene))["image"]
    assert sum(1 for row in image for p in row if p[3]) == 200
    assert lit(image, 0, 0) and lit(image, 3, 3) and not lit(image, 1, 1)
    # A sub-pixel instance whose content is all hidden draws nothing.
    assert decode(raster(scene, hidden_layers=[(2, 0)]))["status"] == 3


def test_sub_pixel_instances_with_hidden_paths_are_expanded(tech):
    a = qv.Component("A", tech)
    a.add((2, 0), qv.Rectangle((0, 0), (0.1, 0.1)))
    b = qv.Component("B", tech)
    b.add((1, 0), qv.Rectangle((0, 0), (0.1, 0.1)))
    mid = qv.Component("MID", tech)
    mid.add(qv.Reference(a, (0, 0)))
    mid.add(qv.Reference(b, (0.6, 0)))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(mid, (0.1, 0.1), columns=4, rows=1, spacing=(3, 3)))
    scene = Scene.from_component(top)
    cells = {c["name"]: c for c in scene.cells()}
    def dot(colour):  # one opaque subsample of the pixel's four
        return tuple((c + 2) // 4 for c in colour[:3]) + (64,)

    # As a whole MID is one dot in the colour of its highest layer (2, 0).
    image = decode(raster(scene, mode="outline"))["image"]
    assert [image[1][1 + 3 * k] for k in range(4)] == [dot(BLUE)] * 4
    # With A hidden below the first MID placement, MID is walked into and B shows as its own dot.
    hidden = [[cells["TOP"]["placement_range"][0], cells["MID"]["placement_range"][0]]]
    image = decode(raster(scene, mode="outline", hidden_references=hidden))["image"]
    assert [image[1][1 + 3 * k] for k in range(4)] == [dot(RED)] * 4


def test_budgets_stop_with_flags_and_no_pixels(tech):
    dot = qv.Component("DOT", tech)
    dot.add((2, 0), qv.Rectangle((0, 0), (0.01, 0.01)))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(dot, (0, 0), columns=1500, rows=1500, spacing=(0.02, 0.02)))
    info = decode(raster(Scene.from_component(top), x1=32.0))
    assert info["status"] == 0x08 and info["image"] is None

    huge = qv.Component("HUGE", tech)
    huge.add(qv.Reference(dot, (0, 0), columns=1000000, rows=1000000, spacing=(1, 1)))
    scene = Scene.from_component(huge)
    # Zoomed in, only the instances near the tile are visited.
    near = decode(raster(scene, x0=500000.0, y0=500000.0, x1=500016.0, y1=500008.0))
    assert near["status"] == 1 and near["work"] < 10000
    assert decode(raster(scene, x1=1e6, y1=1e6, size=(64, 64)))["status"] == 0x08


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"x1": float("nan")}, ValueError, "Viewport raster bounds and DPR must be finite."),
        ({"effective_dpr": float("inf")}, ValueError, "Viewport raster bounds and DPR must be finite."),
        ({"content": (0, 32)}, ValueError, "Viewport raster dimensions are outside the supported range."),
        ({"content": (513, 32), "size": (600, 32)}, ValueError, "outside the supported range"),
        ({"size": (16385, 32), "content": (64, 32)}, ValueError, "outside the supported range"),
        ({"at": (1, 0)}, ValueError, "Viewport raster dimensions are outside the supported range."),
        ({"max_depth": 2**31}, ValueError, "Viewport raster depth exceeds the supported range."),
        ({"mode": "Filled"}, ValueError, "Viewport raster display mode must be outline, filled, or hatched."),
        ({"content": (-1, 32)}, OverflowError, ""),
        ({"generation": "1"}, TypeError, ""),
        ({"hidden_layers": [(0, 0)] * 1025}, ValueError, "Hidden layers must not contain more than 1024 items."),
        ({"hidden_layers": [(1, 2, 3)]}, TypeError, "Each hidden layer must contain 2 integers."),
        ({"hidden_layers": [(2**32, 0)]}, ValueError, "Hidden layer values must fit uint32."),
        ({"hidden_cells": "abc"}, TypeError, "Hidden cells must be a sequence of unsigned integers."),
        ({"hidden_cells": range(1025)}, ValueError, "Hidden cells must not contain more than 1024 items."),
        ({"hidden_references": b"x"}, TypeError, "Hidden references must be a sequence of placement paths."),
        ({"hidden_references": [[0]] * 1025}, ValueError, "must not contain more than 1024 paths."),
        ({"hidden_references": [[0] * 1024] * 65}, ValueError, "more than 65536 total IDs."),
        ({"x1": 0.0}, RuntimeError, "Viewport raster bounds must be finite and ordered."),
        ({"effective_dpr": 0.0}, RuntimeError, r"Viewport raster DPR must be finite and in \(0, 2\]."),
        ({"effective_dpr": 2.5}, RuntimeError, r"Viewport raster DPR must be finite and in \(0, 2\]."),
        ({"hidden_cells": [99]}, RuntimeError, "Viewport visibility contains an invalid cell ID."),
        ({"hidden_references": [[7]]}, RuntimeError, "Viewport visibility contains an invalid reference path."),
        ({"x1": 1e308, "x0": -1e308}, RuntimeError, "Viewport raster transform exceeds the finite range."),
        ({"x0": 0.0, "x1": 1e-320}, RuntimeError, "Viewport raster transform exceeds the finite range."),
    ],
)
def test_argument_errors(rectangle_scene, kwargs, error, message):
    with pytest.raises(error, match=message):
        raster(rectangle_scene, **kwargs)


def test_accepted_edges_of_the_ranges(rectangle_scene):
    assert decode(raster(rectangle_scene, effective_dpr=2.0))["status"] == 1
    info = decode(raster(rectangle_scene, size=(64, 32), content=(32, 32), at=(32, 0)))
    assert info["box"][0] == pytest.approx(31)
    assert decode(raster(rectangle_scene, hidden_layers=[(5, 5)] * 1024))["status"] == 1
    with pytest.raises(TypeError, match="Viewport raster options are keyword-only."):
        rectangle_scene.raster(0.0, 0.0, 1.0, 1.0, 5)


def test_concurrent_rasters_agree(hierarchy, rectangle_scene):
    expected = {id(s): raster(s, mode=m) for s in (hierarchy, rectangle_scene) for m in ("filled",)}
    failures = []

    def work(scene):
        for _ in range(20):
            if raster(scene) != expected[id(scene)]:
                failures.append(scene)

    threads = [threading.Thread(target=work, args=(s,)) for s in (hierarchy, rectangle_scene) * 4]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


@pytest.mark.parametrize("parent", [None, (0, False), (90, False), (270, True), (180, False)])
@pytest.mark.parametrize("mode", ["filled", "outline"])
@pytest.mark.parametrize(
    "view",
    [
        {},  # the whole lattice in one tile
        {"size": (128, 64), "content": (64, 32), "at": (40, 20)},  # a tile whose border cuts it
        {"x0": -40.0, "y0": -40.0, "x1": 40.0, "y1": 40.0, "size": (64, 64)},  # several instances a pixel
    ],
)
def test_sub_pixel_lattices_draw_as_their_instances_one_by_one(tech, parent, mode, view):
    # A hidden layer that lies far outside the window changes nothing drawn, but makes the
    # walk take every instance one by one: the two packets must agree.
    dot = qv.Component("DOT", tech)
    dot.add((2, 0), qv.Rectangle((0, 0), (0.05, 0.03)))
    lattice = qv.Reference(dot, (0.013, 0.007), columns=300, rows=170, spacing=(0.09, 0.11))
    far = qv.Component("FAR", tech)
    far.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    top = qv.Component("TOP", tech)
    if parent is None:
        top.add(lattice)
    else:
        # Under a turned parent a dot's coordinates mix the column and row offsets by the
        # rounding of cos 90.
        mid = qv.Component("MID", tech)
        mid.add(lattice)
        top.add(qv.Reference(mid, (32.3, 16.1), rotation=parent[0], x_reflection=parent[1]))
    top.add(qv.Reference(far, (5000, 5000)))
    scene = Scene.from_component(top)
    stamped = raster(scene, mode=mode, **view)
    one_by_one = raster(scene, mode=mode, hidden_layers=[(1, 0)], **view)
    assert decode(stamped)["status"] == 1
    assert sum(1 for row in decode(stamped)["image"] for p in row if p[3]) > 20
    if parent is None:
        assert stamped == one_by_one
    else:
        # The hidden layer also makes the walk summarise the parent: the work count differs.
        work = slice(128, 136)
        assert stamped[: work.start] + stamped[work.stop :] == one_by_one[: work.start] + one_by_one[work.stop :]


def test_sub_pixel_lattice_past_the_visit_budget_is_flagged_as_one_by_one(tech):
    dot = qv.Component("DOT", tech)
    dot.add((2, 0), qv.Rectangle((0, 0), (0.01, 0.01)))
    far = qv.Component("FAR", tech)
    far.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(dot, (0, 0), columns=1200, rows=900, spacing=(0.02, 0.02)))
    top.add(qv.Reference(far, (5000, 5000)))
    scene = Scene.from_component(top)
    # 1080000 instances and as many memo probes: the budget runs out inside the lattice.
    stamped = raster(scene, x1=32.0)
    assert decode(stamped)["status"] == 0x08
    assert stamped == raster(scene, x1=32.0, hidden_layers=[(1, 0)])
