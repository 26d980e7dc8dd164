"""The Python type _ViewportScene built from components: construction, printed form and the
record views."""
import threading
import warnings

import numpy as np
import pytest

import quarvane as qv

Scene = qv.extension._ViewportScene


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


def strip():
    return qv.PortSpec("Strip", 2.25, (-1, 1), path_profiles=[(0.5, 0, (2, 0))])


@pytest.fixture
def tree(tech):
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (10, 5)))
    leaf.add((2, 0), qv.Polygon([(0, 0), (4, 0), (4, 4), (2, 1), (0, 4)]))
    leaf.add((3, 0), qv.Label("hi", (1, 2), "S"))
    leaf.add_port(qv.Port((0, 2.5), 0, strip()), "in")
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(leaf, (100, 0), columns=3, rows=2, spacing=(20, 10)))
    top.add(qv.Reference(leaf, (0, -50), rotation=90))
    return top


def test_construction_is_only_through_class_methods(tree):
    with pytest.raises(TypeError):
        Scene()
    with pytest.raises(TypeError):
        type("Derived", (Scene,), {})
    scene = Scene.from_component(tree)
    assert type(scene) is Scene
    assert repr(scene) == str(scene) == "_ViewportScene(name='TOP', cells=2)"


@pytest.mark.parametrize(
    "args, message",
    [
        ((qv.Rectangle((0, 0), (1, 1)),), "Argument 'component' must be a Component instance."),
        (("x",), "Argument 'component' must be a Component instance."),
    ],
)
def test_from_component_argument_errors(args, message):
    with pytest.raises(TypeError, match=message):
        Scene.from_component(*args)


def test_from_component_technology_must_be_technology(tree):
    with pytest.raises(TypeError, match="Argument 'technology' must be a Technology instance or None."):
        Scene.from_component(tree, technology="tech")


def test_records_of_a_small_tree(tree):
    scene = Scene.from_component(tree)
    meta = scene.metadata()
    assert meta["name"] == "TOP"
    assert meta["cell_count"] == 2
    assert meta["hierarchy_depth"] == 1
    assert meta["instance_count"] == 7
    assert meta["geometry_count"] == 2
    assert meta["effective_geometry_count"] == 14
    assert meta["file_backed"] is False and meta["cache_hit"] is False
    assert meta["sidecar_path"] == "" and meta["direct_field_path"] == ""
    assert meta["mapped_geometry_bytes"] == 0 and meta["mapped_placement_bytes"] == 0
    assert meta["label_count"] == 1 and meta["port_count"] == 1
    assert meta["bounds_valid"]
    (x0, y0), (x1, y1) = meta["bounds"]
    # The rotated instance reaches x = -5 and y = -50 (the leaf's port is measured as its width
    # segment, which lies on the rectangle's edge); the array reaches x = 150, y = 15.
    assert (x0, y0, x1, y1) == pytest.approx((-5, -50, 150, 15), abs=1e-9)

    cells = scene.cells()
    assert [c["name"] for c in cells] == ["TOP", "LEAF"]
    assert cells[0]["geometry_range"] == (0, 0)
    assert cells[1]["geometry_range"] == (0, 2)
    assert cells[0]["placement_range"] == (0, 2)
    assert cells[1]["geometry_slot"] == 0 and cells[0]["geometry_slot"] == -1
    assert cells[1]["effective_instance_count"] == 1

    layers = scene.layers()
    assert [l["layer"] for l in layers] == [(1, 0), (2, 0), (3, 0)]
    assert all(len(l["color"]) == 4 for l in layers)

    placements = scene.placements()
    assert placements[0]["child_cell"] == 1
    assert placements[0]["columns"] == 3 and placements[0]["rows"] == 2
    assert placements[0]["spacing"] == pytest.approx((20, 10))
    assert placements[1]["rotation"] == 90

    (label,) = scene.labels()
    assert label["text"] == "hi" and label["anchor"] == "S" and label["cell"] == 1
    assert label["origin"] == pytest.approx((1, 2))
    assert layers[label["layer"]]["layer"] == (3, 0)

    (port,) = scene.ports()
    assert port["name"] == "in" and port["kind"] == "planar"
    assert port["center"] == pytest.approx((0, 2.5, 0))
    assert port["input_direction"] == pytest.approx(0)
    assert port["width"] == pytest.approx(2.25)
    assert scene.connections() == []


def test_geometry_buffers(tree):
    geometry = Scene.from_component(tree).geometry()
    records = geometry["records"]
    assert [r["source_type"] for r in records] == ["rectangle", "polygon"]
    rect, poly = records
    assert rect["bounds"] == ((0, 0), (10, 5))
    assert rect["coordinate_range"] == (0, 4) and rect["ring_range"] == (0, 1)
    assert rect["triangle_range"][1] == 2 and rect["edge_range"][1] == 4
    assert poly["coordinate_range"] == (4, 5)
    assert geometry["coordinates"].shape == (9, 2)
    assert geometry["coordinates"].dtype == np.float64
    assert list(geometry["ring_ends"]) == [4, 9]
    tris = geometry["triangles"]
    assert tris.dtype == np.uint64 and tris.shape[1] == 3
    # The concave pentagon needs three triangles; every index lies in its own mesh range.
    first, count = poly["triangle_range"]
    vfirst, vcount = poly["mesh_vertex_range"]
    assert count == 3
    assert np.all((tris[first:first + count] >= vfirst) & (tris[first:first + count] < vfirst + vcount))
    # The mesh covers the shape's area exactly.
    v = geometry["mesh_vertices"]
    a, b, c = v[tris[:, 0]], v[tris[:, 1]], v[tris[:, 2]]
    areas = 0.5 * np.abs((b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (c[:, 0] - a[:, 0]) * (b[:, 1] - a[:, 1]))
    assert areas[:2].sum() == pytest.approx(50)
    assert areas[2:].sum() == pytest.approx(10)


def test_empty_scene_views(tech):
    scene = Scene.from_component(qv.Component("E", tech))
    geometry = scene.geometry()
    assert geometry["records"] == []
    shapes = [geometry[k].shape for k in ("coordinates", "ring_ends", "mesh_vertices", "triangles", "edges")]
    assert shapes == [(0, 2), (0,), (0, 2), (0, 3), (0, 2)]
    meta = scene.metadata()
    assert meta["hierarchy_depth"] == 0 and not meta["bounds_valid"]
    assert scene.cells()[0]["geometry_slot"] == -1


def test_shared_child_is_one_cell_numbered_breadth_first(tech):
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    mid = qv.Component("MID", tech)
    mid.add(qv.Reference(leaf))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(mid), qv.Reference(leaf))
    scene = Scene.from_component(top)
    assert [c["name"] for c in scene.cells()] == ["TOP", "MID", "LEAF"]
    assert [p["child_cell"] for p in scene.placements()] == [1, 2, 2]
    assert scene.metadata()["hierarchy_depth"] == 2


def test_technology_names_layers(tech):
    c = qv.Component("C", tech)
    c.add((5, 20), qv.Rectangle((0, 0), (1, 1)))
    c.add((1, 1), qv.Rectangle((0, 0), (1, 1)))
    bare = {l["layer"]: l for l in Scene.from_component(c, qv.Technology("t", "1", {}, [], {}, tech.background_medium)).layers()}
    assert bare[(5, 20)]["pattern"] == "\\\\" and bare[(5, 20)]["name"] == ""
    assert bare[(1, 1)]["pattern"] == "\\"
    named = qv.Technology("t", "1", {"Metal": qv.LayerSpec((5, 20), "metal layer", "#ff000080", "solid")}, [], {}, tech.background_medium)
    layer = {l["layer"]: l for l in Scene.from_component(c, named).layers()}[(5, 20)]
    assert (layer["name"], layer["description"], layer["pattern"]) == ("Metal", "metal layer", "solid")
    assert layer["color"] == (255, 0, 0, 128)


def test_concurrent_readers(tree):
    scene = Scene.from_component(tree)
    expected = scene.geometry()["coordinates"].tolist()
    failures = []

    def read():
        for _ in range(20):
            if scene.geometry()["coordinates"].tolist() != expected:
                failures.append(1)

    threads = [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_cell_bboxes(tree, tech):
    scene = Scene.from_component(tree)
    (top,) = scene.cell_bboxes(0)
    (x0, y0), (x1, y1) = scene.metadata()["bounds"]
    assert top == pytest.approx((x0, y0, x1, y1))
    boxes = scene.cell_bboxes(1)
    assert len(boxes) == 7
    # The array's far instance and the rotated one; the leaf spans (0, 0)-(10, 5).
    assert boxes[5] == pytest.approx((140, 10, 150, 15))
    assert boxes[6] == pytest.approx((-5, -50, 0, -40), abs=1e-9)
    with pytest.raises(ValueError, match="'cell_id' is out of range."):
        scene.cell_bboxes(2)

    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    big = qv.Component("TOP", tech)
    big.add(qv.Reference(leaf, columns=100, rows=100, spacing=(2, 2)))
    big_scene = Scene.from_component(big)
    assert len(big_scene.cell_bboxes(1)) == 2000
    child = big_scene.tree(by_reference=True)["references"][0]["child"]
    assert len(child["bboxes"]) == 2000 and child["bboxes_truncated"]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"max_nodes": 0}, ValueError, "'max_nodes' must be greater than zero."),
        ({"offset": -1}, ValueError, "'offset' must not be negative."),
        ({"max_depth": 13}, ValueError, "'max_depth' exceeds the tree depth limit."),
        ({"max_depth": -1}, OverflowError, ""),
        ({"path": 5}, TypeError, "'path' must be a sequence of placement IDs."),
        ({"path": [7]}, ValueError, "Tree path does not belong to the current cell."),
        ({"offset": 3}, ValueError, "'offset' exceeds the cell's placement count."),
    ],
)
def test_tree_argument_errors(tree, kwargs, error, message):
    with pytest.raises(error, match=message):
        Scene.from_component(tree).tree(**kwargs)


def test_tree_shared_cells_and_boxes(tree):
    scene = Scene.from_component(tree)
    root = scene.tree()
    assert root == scene.tree(max_depth=0)
    assert list(root) == ["cell_id", "name", "shared", "geometry_count", "effective_geometry_count", "references",
                          "truncated"]
    first, second = root["references"]
    assert (first["placement_id"], first["reference_index"], first["columns"], first["rows"]) == (0, 0, 3, 2)
    assert first["child"]["name"] == "LEAF" and not first["child"]["shared"]
    assert second["child"]["shared"] and second["child"]["references"] == []
    assert not root["truncated"]

    boxed = scene.tree(by_reference=True, max_depth=1)
    assert boxed["bboxes"] == [] and not boxed["bboxes_truncated"]
    child = boxed["references"][0]["child"]
    assert not child["shared"] and len(child["bboxes"]) == 6
    assert child["references"] == [] and not child["truncated"]
    assert boxed["references"][1]["child"]["bboxes"][0] == pytest.approx((-5, -50, 0, -40), abs=1e-9)

    # Paging: a budget of one node lists nothing but a placeholder for both references.
    (only,) = scene.tree(max_nodes=1)["references"]
    assert list(only) == ["child"]
    assert only["child"]["name"] == "... +2 more references (not shown)"
    assert only["child"]["offset"] == 0 and only["child"]["placeholder"]
    rest = scene.tree(offset=1)
    assert [r["reference_index"] for r in rest["references"]] == [1]
    assert scene.tree(offset=2)["references"] == []
    # A path leads below the top cell.
    assert scene.tree(path=[0])["name"] == "LEAF"


def test_tree_pages_wide_cells(tech):
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    top = qv.Component("TOP", tech)
    for i in range(7000):
        top.add(qv.Reference(leaf, (2 * i, 0)))
    scene = Scene.from_component(top)
    root = scene.tree()
    assert len(root["references"]) == 6001 and root["truncated"]
    more = root["references"][-1]["child"]
    assert more["name"] == "... +1000 more references (not shown)" and more["offset"] == 6000
    page = scene.tree(offset=6000)
    assert len(page["references"]) == 1000 and not page["truncated"]


def test_zero_width_path_has_nothing_to_draw(tech):
    c = qv.Component("T", technology=tech)
    c.add((3, 0), qv.Path((0, 0), 0).segment((10, 0)))
    c.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    scene = qv.extension._ViewportScene.from_component(c)
    assert scene.metadata()["geometry_count"] == 1


def narrow(width=0.5):
    return qv.PortSpec("Narrow", width, (-1, 1), path_profiles=[(width, 0, (2, 0))])


def box_of(bounds):
    (x0, y0), (x1, y1) = bounds
    return (x0, y0, x1, y1)


def union(boxes):
    return (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes))


def leaf_with_port_outside(tech):
    # The port's width segment runs from x = -5 to -1 at y = 2, left of the rectangle.
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (10, 20)))
    leaf.add_port(qv.Port((-3, 2), 90, narrow(4)), "side")
    return leaf


def rotated_reference(tech):
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(leaf_with_port_outside(tech), (-5, 3), rotation=45))
    return top


def rotated_rectangle(tech):
    top = qv.Component("TOP", tech)
    top.add((1, 0), qv.Rectangle(center=(-10, 4), size=(10, 20), rotation=45))
    top.add_port(qv.Port((30, 0), 30, narrow()), "tilted")
    return top


def reflected_array(tech):
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(leaf_with_port_outside(tech), (7, -2), rotation=90, x_reflection=True, columns=2, rows=3,
                         spacing=(40, 30)))
    return top


def port_only(tech):
    top = qv.Component("TOP", tech)
    top.add_port(qv.Port((1, 1), 0, narrow()), "p")
    return top


@pytest.mark.parametrize("make", [rotated_reference, rotated_rectangle, reflected_array, port_only])
def test_cell_bounds_are_the_component_bounds(tech, make):
    top = make(tech)
    scene = Scene.from_component(top)
    expected = box_of(top.bounds())
    assert box_of(scene.metadata()["bounds"]) == pytest.approx(expected, abs=1e-9)
    assert box_of(scene.cells()[0]["bounds"]) == pytest.approx(expected, abs=1e-9)
    assert scene.cell_bboxes(0) == [pytest.approx(expected, abs=1e-9)]
    if make is port_only:
        # A port is its width segment across its direction, not a square of its width.
        assert expected == pytest.approx((1, 0.75, 1, 1.25))


def test_occurrence_boxes_are_the_reference_bounds(tech):
    # Placed at right angles, with and without a reflection: every occurrence of the leaf has the
    # reference's box, which holds no ports of the leaf.
    top = qv.Component("TOP", tech)
    leaf = leaf_with_port_outside(tech)
    single = qv.Reference(leaf, (7, -2), rotation=270, x_reflection=True)
    array = qv.Reference(leaf, (7, -2), rotation=90, x_reflection=True, columns=2, rows=3, spacing=(40, 30))
    top.add(single)
    top.add(array)
    scene = Scene.from_component(top)
    boxes = scene.cell_bboxes(1)
    assert len(boxes) == 7
    assert boxes[0] == pytest.approx(box_of(single.bounds()), abs=1e-9)
    assert union(boxes[1:]) == pytest.approx(box_of(array.bounds()), abs=1e-9)
    assert box_of(scene.cells()[1]["bounds"]) == pytest.approx((0, 0, 10, 20))
    assert box_of(scene.metadata()["bounds"]) == pytest.approx(box_of(top.bounds()), abs=1e-9)
