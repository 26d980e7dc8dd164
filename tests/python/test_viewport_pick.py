"""_ViewportScene.pick: which geometry wins under a point through a hierarchy with arrays, the
occurrence path it reports, visibility and argument checks."""
import math
import threading

import pytest

import quarvane as qv

Scene = qv.extension._ViewportScene


@pytest.fixture(scope="module")
def tech():
    layers = {
        "A": qv.LayerSpec((1, 0), "a", (200, 0, 0, 255), "solid"),
        "B": qv.LayerSpec((2, 0), "b", (0, 200, 0, 255), "solid"),
    }
    return qv.Technology("T", "1", layers, [], {}, qv.basic_technology().background_medium)


@pytest.fixture(scope="module")
def scene(tech):
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (10, 10)))
    leaf.add((2, 0), qv.Polygon([(0, 0), (4, 0), (0, 4)]))
    mid = qv.Component("MID", tech)
    mid.add((1, 0), qv.Rectangle((0, 0), (30, 30)))
    # Overlapping 3 x 2 array: steps 5 and 6 against a 10 x 10 leaf.
    mid.add(qv.Reference(leaf, (20, 0), columns=3, rows=2, spacing=(5, 6)))
    top = qv.Component("TOP", tech)
    top.add((2, 0), qv.Rectangle((-50, -50), (500, 500)))
    top.add(qv.Reference(mid, (0, 0)))
    top.add(qv.Reference(mid, (1000, 0), rotation=90))
    return Scene.from_component(top)


def ids(scene):
    cells = {c["name"]: c for c in scene.cells()}
    return cells


def test_deepest_and_latest_content_wins(scene):
    cells = ids(scene)
    top_placements = cells["TOP"]["placement_range"][0]
    mid_first = cells["MID"]["placement_range"][0]
    # Inside MID's own square over TOP's big one: MID wins at depth 1.
    hit = scene.pick(10, 20)
    assert hit["cell_name"] == "MID" and hit["depth"] == 1
    assert hit["placement_path"] == [top_placements] and hit["repetition_path"] == [0]
    assert hit["layer"] == (1, 0) and hit["layer_name"] == "A"
    assert hit["aabb"] == pytest.approx([0, 0, 30, 30])
    # (29, 8) lies in the instances of columns 0 and 1, rows 0 and 1 of the 3 x 2 array (origin
    # (20, 0), steps 5 and 6) and in MID's square: the highest row, then the highest column wins.
    hit = scene.pick(29, 8)
    assert hit["cell_name"] == "LEAF" and hit["depth"] == 2
    assert hit["placement_path"] == [top_placements, mid_first]
    assert hit["repetition_path"] == [0, 1 * 3 + 1]
    assert hit["aabb"] == pytest.approx([25, 6, 35, 16])
    # The triangle (higher geometry id) wins over the square where both hold the point, also on
    # its hypotenuse; just beyond it the square is found.
    triangle = scene.pick(26, 7)
    assert triangle["layer"] == (2, 0) and triangle["repetition_path"] == [0, 4]
    assert triangle["aabb"] == pytest.approx([25, 6, 29, 10])
    assert scene.pick(27, 8)["geometry_id"] == triangle["geometry_id"]
    assert scene.pick(27.01, 8.01)["layer"] == (1, 0)
    # A point on the outer edge of the array's last instance still hits.
    assert scene.pick(40, 16)["repetition_path"] == [0, 5]
    assert scene.pick(5000, 5000) is None


def test_rotated_instance_reports_world_box(scene):
    second = ids(scene)["TOP"]["placement_range"][0] + 1
    # MID rotated by 90 degrees at (1000, 0): its square spans x in [970, 1000], y in [0, 30].
    hit = scene.pick(985, 15)
    assert hit["cell_name"] == "MID" and hit["aabb"] == pytest.approx([970, 0, 1000, 30])
    assert hit["placement_path"] == [second]
    hit = scene.pick(992, 29)
    assert hit["cell_name"] == "LEAF" and hit["placement_path"][0] == second
    assert hit["aabb"] == pytest.approx([984, 25, 994, 35])


def test_depth_limit(scene):
    assert scene.pick(29, 8, max_depth=1)["cell_name"] == "TOP"
    assert scene.pick(29, 8, max_depth=2)["cell_name"] == "MID"
    assert scene.pick(29, 8, max_depth=3)["cell_name"] == "LEAF"
    assert scene.pick(29, 8, max_depth=0)["cell_name"] == "LEAF"


def test_visibility(scene):
    cells = ids(scene)
    names = [c["name"] for c in scene.cells()]
    # Hidden layers fall through to the next candidate below.
    assert scene.pick(26, 7, hidden_layers=[(2, 0)])["layer"] == (1, 0)
    assert scene.pick(10, 20, hidden_layers=[(1, 0)])["cell_name"] == "TOP"
    assert scene.pick(10, 20, hidden_layers=[(1, 0), (2, 0)]) is None
    assert scene.pick(29, 8, hidden_cells=[names.index("LEAF")])["cell_name"] == "MID"
    assert scene.pick(29, 8, hidden_cells=[names.index("TOP")]) is None
    # Hiding LEAF under the first MID only: the rotated MID still shows its LEAF.
    first_mid = cells["TOP"]["placement_range"][0]
    leaf_placement = cells["MID"]["placement_range"][0]
    hidden = [[first_mid, leaf_placement]]
    assert scene.pick(29, 8, hidden_references=hidden)["cell_name"] == "MID"
    rotated = scene.pick(992, 29, hidden_references=hidden)
    assert rotated["cell_name"] == "LEAF" and rotated["placement_path"][0] == first_mid + 1


def test_huge_array_is_not_enumerated(tech):
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (0.5, 0.5)))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(leaf, (0, 0), columns=1000000, rows=1000000, spacing=(1, 1)))
    top.add(qv.Reference(leaf, (-2e6, 0), rotation=30, columns=1000000, rows=1000000, spacing=(1, 1)))
    scene = Scene.from_component(top)
    hit = scene.pick(777777.25, 333333.25)
    assert hit["placement_path"] == [0] and hit["repetition_path"] == [333333 * 1000000 + 777777]
    assert scene.pick(777777.75, 333333.75) is None
    # Instances of the rotated leaf: the point (0.3, 0.1) of the leaf under a 30 degree turn.
    c, s = math.cos(math.pi / 6), math.sin(math.pi / 6)
    hit = scene.pick(-2e6 + 4000 + c * 0.3 - s * 0.1, 9000 + s * 0.3 + c * 0.1)
    assert hit["placement_path"] == [1] and hit["repetition_path"] == [9000 * 1000000 + 4000]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((0, 0, 1), {}, TypeError, "Viewport pick options are keyword-only."),
        ((float("nan"), 0), {}, ValueError, "Viewport pick position must be finite."),
        ((0, float("inf")), {}, ValueError, "Viewport pick position must be finite."),
        ((0, 0), {"hidden_cells": [99]}, RuntimeError, "Viewport visibility contains an invalid cell ID."),
        ((0, 0), {"hidden_references": [[]]}, RuntimeError, "empty reference path"),
        ((0, 0), {"hidden_layers": [(1,)]}, TypeError, "Each hidden layer must contain 2 integers."),
        ((0, 0), {"max_depth": "x"}, TypeError, ""),
    ],
)
def test_argument_errors(scene, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        scene.pick(*args, **kwargs)


def test_pick_accepts_any_number_of_hidden_layers(scene):
    assert scene.pick(20, 20, hidden_layers=[(7, 7)] * 1025)["cell_name"] == "MID"


def test_concurrent_picks(scene):
    points = [(20, 20), (111, 7), (112, 8), (985, 15), (5000, 5000)]
    expected = [scene.pick(x, y) for x, y in points]
    failures = []

    def work():
        for _ in range(200):
            if [scene.pick(x, y) for x, y in points] != expected:
                failures.append(1)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
