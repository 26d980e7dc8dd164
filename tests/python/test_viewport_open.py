"""_ViewportScene.open on GDSII files built here: cells and names, shapes and their records,
arrays kept as one placement, repeated shapes, and bad input."""
import threading
import warnings

import pytest

import quarvane as qv
from gds_bytes import aref, boundary, cell, label, library, path, sref

Scene = qv.extension._ViewportScene


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


SQUARE = boundary(1, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0)
CONCAVE = boundary(2, 0, 0, 4000, 0, 4000, 4000, 2000, 1000, 0, 4000, 0, 0)


@pytest.fixture
def gds(tmp_path):
    def make(data, name="t.gds"):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)

    return make


def test_hierarchy_with_array(gds, tech):
    data = library(
        cell("LEAF", SQUARE, CONCAVE, label(3, "pin", 500, 500)),
        cell("TOP", aref("LEAF", 4, 3, (0, 0), (40000, 0), (0, 30000)), sref("LEAF", -5000, 0),
             path(4, 200, 0, 0, -2000, 10000, -2000)),
    )
    scene = Scene.open(gds(data), technology=tech)
    assert repr(scene) == "_ViewportScene(name='TOP', cells=2)"
    meta = scene.metadata()
    # The top cell comes first, the cells it reaches follow breadth-first.
    assert meta["top_cell"] == 0
    assert meta["instance_count"] == 13
    assert meta["hierarchy_depth"] == 1
    assert meta["effective_geometry_count"] == 13 * 2 + 1
    assert meta["bounds"] == ((-5.0, -2.1), (34.0, 24.0))

    cells = scene.cells()
    assert [c["name"] for c in cells] == ["TOP", "LEAF"]
    assert cells[0]["geometry_range"] == (0, 1) and cells[1]["geometry_range"] == (1, 2)

    placements = scene.placements()
    assert len(placements) == 2
    assert [p["child_cell"] for p in placements] == [1, 1]
    array = placements[0]
    assert (array["columns"], array["rows"]) == (4, 3)
    assert array["spacing"] == pytest.approx((10, 10))
    assert placements[1]["origin"] == pytest.approx((-5, 0))

    geometry = scene.geometry()
    kinds = [r["source_type"] for r in geometry["records"]]
    assert kinds == ["path", "rectangle", "polygon"]
    square = geometry["records"][1]
    first = geometry["records"][0]["coordinate_range"][1]
    assert square["coordinate_range"] == (first, 4)
    assert square["triangle_range"][1] == 2 and square["edge_range"][1] == 4
    coords = geometry["coordinates"][first:first + 4]
    assert sorted(map(tuple, coords.tolist())) == [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert geometry["records"][2]["triangle_range"][1] == 3

    (lab,) = scene.labels()
    assert lab["text"] == "pin" and lab["origin"] == pytest.approx((0.5, 0.5))
    assert [l["layer"] for l in scene.layers()] == [(1, 0), (2, 0), (3, 0), (4, 0)]


def test_duplicate_names_and_missing_cells(gds, tech):
    data = library(cell("A", SQUARE), cell("A", SQUARE), cell("TOP", sref("A", 0, 0), sref("GONE", 0, 0)),
                   cell("B", sref("GONE", 0, 0)))
    # Unplaced cells: A_DUPLICATE_1, TOP and B; the smallest name is the top cell, and only what
    # it reaches is read (so B's missing child is not reported).
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scene = Scene.open(gds(data), technology=tech)
    assert [c["name"] for c in scene.cells()] == ["A_DUPLICATE_1"]
    assert scene.metadata()["name"] == "A_DUPLICATE_1"
    # By name a placement reaches the first cell of that name.
    with pytest.warns(RuntimeWarning, match="^cell 'GONE' missing in layout$"):
        scene = Scene.open(gds(data), technology=tech, top_cell="TOP")
    assert [c["name"] for c in scene.cells()] == ["TOP", "A"]
    assert [p["child_cell"] for p in scene.placements()] == [1]


def test_top_cell_choice(gds, tech):
    # Reading order does not matter: the smallest unplaced name wins.
    scene = Scene.open(gds(library(cell("b", SQUARE), cell("a", SQUARE))), technology=tech)
    assert scene.metadata()["name"] == "a"
    # Cells nobody reaches from the top cell are left out, but their layers are kept.
    data = library(cell("LEAF", SQUARE), cell("TOP", sref("LEAF", 0, 0)), cell("ZED", boundary(7, 0, 0, 5, 0, 5, 5, 0, 0)))
    scene = Scene.open(gds(data), technology=tech, top_cell="TOP")
    assert [c["name"] for c in scene.cells()] == ["TOP", "LEAF"]
    assert [l["layer"] for l in scene.layers()] == [(1, 0), (7, 0)]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"top_cell": b"TOP"}, TypeError, "Argument 'top_cell' must be a string or None."),
        ({"technology": "tech"}, TypeError, "Argument 'technology' must be a Technology instance or None."),
        ({"top_cell": "NOPE"}, RuntimeError, "^Viewport top cell 'NOPE' was not found in the layout.$"),
    ],
)
def test_open_argument_errors(gds, tech, kwargs, error, message):
    kwargs.setdefault("technology", tech)
    with pytest.raises(error, match=message):
        Scene.open(gds(library(cell("TOP", SQUARE))), **kwargs)


@pytest.mark.parametrize(
    "data, message",
    [
        (library(cell("TOP", boundary(1, 0, 0, 10, 0, 10, 0, 0, 0))),
         "layout area is degenerate after snapping to config.grid"),
        (library(cell("A", sref("B", 0, 0)), cell("B", sref("A", 0, 0))),
         "^Viewport scene component hierarchy contains a cycle.$"),
        (library(cell("TOP", SQUARE))[:-20], ""),
    ],
)
def test_bad_files_raise(gds, tech, data, message):
    with pytest.raises(RuntimeError, match=message):
        Scene.open(gds(data), technology=tech)


def test_missing_file(tmp_path, tech):
    with pytest.raises(RuntimeError):
        Scene.open(str(tmp_path / "absent.gds"), technology=tech)


def test_concurrent_opens_release_the_lock(gds, tech):
    rows = [cell("C%d" % i, SQUARE, CONCAVE) for i in range(50)]
    top = cell("TOP", *[sref("C%d" % i, i * 5000, 0) for i in range(50)])
    name = gds(library(*rows, top))
    results = []

    def work():
        results.append(Scene.open(name, technology=tech).metadata()["geometry_count"])

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [100] * 4


def test_cell_bboxes_of_a_placed_cell(gds, tech):
    data = library(cell("LEAF", SQUARE), cell("TOP", sref("LEAF", 2000, 0)), cell("ORPHAN", SQUARE))
    scene = Scene.open(gds(data), technology=tech, top_cell="TOP")
    assert scene.cell_bboxes(1) == [pytest.approx((2, 0, 3, 1))]
    with pytest.raises(ValueError):
        scene.cell_bboxes(2)


def test_self_overlapping_path_whose_union_touches_itself(gds, tech):
    # A path from a large layout whose outline overlaps itself: the union of the outline has a
    # small hole meeting the outer ring at a vertex and inside another edge.
    xy = (29816714, 30212342, 29816714, 30222033, 29818602, 30222033, 29906455, 30134180, 29904138, 30131863,
          29883299, 30152702, 29884908, 30154311, 29884908, 30155719, 29882941, 30157686, 29885269, 30160014,
          29890268, 30155015, 29989257, 30254004, 30133592, 30254004, 30133592, 30223676, 30132040, 30222124,
          30127482, 30226682, 30133317, 30232517, 30133317, 30312139, 30084703, 30312139, 30041289, 30268725,
          30041289, 30251466, 30052815, 30239940, 30053594, 30240719, 30053594, 30265351, 30009438, 30309507,
          30009438, 30440476, 30001053, 30440476)
    scene = Scene.open(gds(library(cell("TOP", path(3, 3420, 0, *xy)))), technology=tech)
    meta = scene.metadata()
    assert meta["geometry_count"] == 1
    assert meta["triangle_count"] > 0


@pytest.mark.parametrize("width, xy", [(0, (0, 0, 10000, 0)), (1, (0, 0, 10000, 10000))])
def test_paths_without_area_leave_the_rest_of_the_scene(gds, tech, width, xy):
    # Zero-width paths, and diagonal paths so thin that their outline collapses onto the grid,
    # have nothing to draw; the square beside them is still there.
    scene = Scene.open(gds(library(cell("TOP", SQUARE, path(3, width, 0, *xy)))), technology=tech)
    assert scene.metadata()["geometry_count"] == 1


# A BOUNDARY whose points lie on one line: the reader takes it, the mesher cannot.
COLLINEAR = boundary(1, 0, 0, 10, 0, 20, 0, 0, 0)
TRIANGULATION_FAILURE = "Unable to triangulate viewport polygon."


@pytest.mark.parametrize(
    "before, after, tail",
    [
        pytest.param(0, 0, 0, id="alone"),
        pytest.param(0, 3000, 0, id="followed-by-many"),
        pytest.param(600, 3000, 0, id="inside-a-later-batch"),
        pytest.param(0, 100, 20, id="before-a-damaged-tail"),
    ],
)
def test_shape_that_cannot_be_meshed_names_its_record(gds, tech, tmp_path, before, after, tail):
    # Shapes are meshed in batches while the reader goes on; the failure is still reported at
    # the record of the shape that failed, first in file order, as the reader reports any other.
    data = library(cell("TOP", *[SQUARE] * before, COLLINEAR, *[SQUARE] * after))
    at = data.index(COLLINEAR)
    name = gds(data[:len(data) - tail])
    for cache in ("", str(tmp_path / "cache")):
        with pytest.raises(RuntimeError) as info:
            Scene.open(name, technology=tech, cache_dir=cache)
        assert str(info.value) == "%s: BOUNDARY record at byte %d in element conversion: %s" % (
            name, at, TRIANGULATION_FAILURE)


def test_oasis_shape_that_cannot_be_meshed_names_its_record(gds, tech):
    from test_oasis import START, cblock, cell_with, end_record, rectangle, sint, uint

    def east(n):
        return uint(n << 4)

    # POLYGON with layer, datatype, a point list of two eastward steps, x and y.
    collinear = uint(21) + bytes([0x3B]) + uint(1) + uint(0) + uint(4) + uint(2) + east(10) + east(10) + sint(0) + sint(0)
    many = b"".join(rectangle(x=30 * i) for i in range(3000))
    plain = START + cell_with(collinear, many) + end_record()
    name = gds(plain, "plain.oas")
    with pytest.raises(RuntimeError) as info:
        Scene.open(name, technology=tech, cache_dir="")
    assert str(info.value) == "%s: POLYGON record 21 at byte %d: %s" % (
        name, plain.index(collinear), TRIANGULATION_FAILURE)

    compressed = START + cell_with(rectangle(), cblock(rectangle(x=50) + collinear + many)) + end_record()
    name = gds(compressed, "compressed.oas")
    block = len(START) + len(cell_with(rectangle()))
    with pytest.raises(RuntimeError) as info:
        Scene.open(name, technology=tech, cache_dir="")
    assert str(info.value) == "%s: POLYGON record 21 at byte %d (CBLOCK at byte %d, decompressed byte %d): %s" % (
        name, block, block, len(rectangle(x=50)), TRIANGULATION_FAILURE)
