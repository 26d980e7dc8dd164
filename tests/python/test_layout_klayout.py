"""Interchange with KLayout in batch mode, both ways."""
import json
import os
import shutil
import subprocess
import textwrap

import pytest

import quarvane as q


# Components and loads use one technology of their own, so that no test leaves a default
# technology behind in the configuration.
TECH = q.basic_technology()


def Component(name=""):
    return q.Component(name, technology=TECH)


def load(name, **kwargs):
    kwargs.setdefault("technology", TECH)
    return q.load_layout(name, **kwargs)

pytestmark = pytest.mark.skipif(shutil.which("klayout") is None, reason="klayout is not installed")

SUMMARY = textwrap.dedent('''
    import json
    import pya

    layout = pya.Layout()
    layout.read(path)
    result = {"dbu": layout.dbu, "cells": {}}
    for cell in layout.each_cell():
        shapes = []
        for index in layout.layer_indices():
            info = layout.get_info(index)
            for shape in cell.shapes(index).each():
                item = {"layer": [info.layer, info.datatype], "properties": {}}
                if shape.prop_id:
                    for key, value in layout.properties(shape.prop_id):
                        item["properties"][str(key)] = str(value)
                if shape.is_path():
                    p = shape.path
                    item.update(kind="path", width=p.width, bgn_ext=p.bgn_ext, end_ext=p.end_ext, round=p.round,
                                points=[[pt.x, pt.y] for pt in p.each_point()])
                elif shape.is_text():
                    t = shape.text
                    item.update(kind="text", string=t.string, x=t.x, y=t.y, halign=t.halign.to_i(),
                                valign=t.valign.to_i())
                else:
                    item.update(kind="area", area2=shape.polygon.area2())
                b = shape.bbox()
                item["bbox"] = [b.left, b.bottom, b.right, b.top]
                shapes.append(item)
        instances = []
        for inst in cell.each_inst():
            t = inst.cplx_trans
            item = {"target": layout.cell(inst.cell_index).name, "x": t.disp.x, "y": t.disp.y,
                    "angle": t.angle, "mag": t.mag, "mirror": t.is_mirror(), "count": inst.size(),
                    "properties": {}}
            if inst.prop_id:
                for key, value in layout.properties(inst.prop_id):
                    item["properties"][str(key)] = str(value)
            instances.append(item)
        b = cell.bbox()
        result["cells"][cell.name] = {"shapes": shapes, "instances": instances,
                                      "bbox": [b.left, b.bottom, b.right, b.top]}
    with open(out, "w") as f:
        json.dump(result, f)
''')

MAKE = textwrap.dedent('''
    import pya

    layout = pya.Layout()
    layout.dbu = 0.001
    child = layout.create_cell("CHILD")
    top = layout.create_cell("TOP")
    wires = layout.create_cell("WIRES")
    l1 = layout.layer(1, 0)
    l2 = layout.layer(2, 5)
    child.shapes(l1).insert(pya.Box(0, 0, 2000, 1000))
    child.shapes(l2).insert(pya.Polygon([pya.Point(0, 0), pya.Point(3000, 0), pya.Point(3000, 1000),
                                         pya.Point(1000, 2000)]))
    props = layout.properties_id([[1, "alpha"], [7, "beta"]])
    top.shapes(l1).insert(pya.Polygon([pya.Point(-500, -500), pya.Point(500, -500), pya.Point(0, 700)]), props)
    for i, ext in enumerate([(0, 0), (500, 500), (200, 600)]):
        y = 10000 * (i + 1)
        wires.shapes(l2).insert(pya.Path([pya.Point(0, y), pya.Point(20000, y), pya.Point(20000, y + 8000)],
                                       1000, ext[0], ext[1], False))
    wires.shapes(l2).insert(pya.Path([pya.Point(0, -9000), pya.Point(5000, -9000)], 1000, 500, 500, True))
    wires.shapes(l2).insert(pya.Path([pya.Point(0, -20000), pya.Point(9000, -20000), pya.Point(0, -19000)], 1000, 0, 0,
                                     False))
    top.shapes(layout.layer(3, 1)).insert(pya.Text("hello", pya.Trans(pya.Point(1500, -2500))))
    top.insert(pya.CellInstArray(child.cell_index(), pya.Trans(pya.Point(100000, 0))))
    top.insert(pya.CellInstArray(child.cell_index(), pya.Trans(1, True, pya.Point(0, 100000))))
    top.insert(pya.CellInstArray(child.cell_index(), pya.Trans(pya.Point(-50000, -50000)), pya.Vector(5000, 0),
                                 pya.Vector(0, 3000), 4, 3), layout.properties_id([[3, "arr"]]))
    top.insert(pya.CellInstArray(child.cell_index(), pya.ICplxTrans(2.0, 30.0, False, pya.Vector(7000, 8000))))
    # A magnified, unrotated placement: KLayout writes its zero ANGLE with a nonzero exponent byte.
    top.insert(pya.CellInstArray(child.cell_index(), pya.ICplxTrans(3.0, 0.0, False, pya.Vector(-7000, 8000))))
    layout.write(out)
''')


def klayout(tmp_path, source, **values):
    script = tmp_path / ("k%d.py" % abs(hash(source)))
    script.write_text(source)
    command = ["klayout", "-b", "-r", str(script)]
    for key, value in values.items():
        command += ["-rd", "%s=%s" % (key, value)]
    subprocess.run(command, check=True, capture_output=True, timeout=120)


def summary(tmp_path, name):
    out = tmp_path / "summary.json"
    klayout(tmp_path, SUMMARY, path=name, out=str(out))
    return json.loads(out.read_text())


def shape_key(item):
    key = [item["kind"], tuple(item["layer"]), tuple(item["bbox"]), json.dumps(item["properties"], sort_keys=True)]
    if item["kind"] == "path":
        key += [item["width"], item["bgn_ext"], item["end_ext"], item["round"], json.dumps(item["points"])]
    elif item["kind"] == "text":
        # A text without PRESENTATION (no alignment for KLayout) is anchored top left in GDSII.
        key += [item["string"], item["x"], item["y"], max(item["halign"], 0), max(item["valign"], 0)]
    else:
        key += [item["area2"]]
    return tuple(key)


def instance_key(item):
    return (item["target"], item["x"], item["y"], round(item["angle"] % 360, 9), round(item["mag"], 12),
            item["mirror"], item["count"], json.dumps(item["properties"], sort_keys=True))


def assert_same(theirs, ours):
    assert set(theirs) == set(ours)
    for name in theirs:
        assert sorted(map(shape_key, theirs[name]["shapes"])) == sorted(map(shape_key, ours[name]["shapes"])), name
        assert sorted(map(instance_key, theirs[name]["instances"])) == sorted(
            map(instance_key, ours[name]["instances"])), name
        assert theirs[name]["bbox"] == ours[name]["bbox"], name


def assert_counts(theirs, components):
    """Counts of every cell as KLayout sees them."""
    assert set(components) == set(theirs)
    for name, cell in theirs.items():
        ours = components[name]
        assert ours.structure_count() == sum(1 for s in cell["shapes"] if s["kind"] != "text"), name
        assert ours.label_count() == sum(1 for s in cell["shapes"] if s["kind"] == "text"), name
        assert sum(r.columns * r.rows for r in ours.references) == sum(i["count"] for i in cell["instances"]), name


def test_files_written_by_klayout_load_and_write_back_the_same(tmp_path):
    name = str(tmp_path / "k.gds")
    klayout(tmp_path, MAKE, out=name)
    theirs = summary(tmp_path, name)
    components = load(name)
    assert_counts(theirs["cells"], components)
    (triangle,) = components["TOP"].structures[(1, 0)]
    assert sorted(triangle.properties.S_GDS_PROPERTY) == [(1, b"alpha\0"), (7, b"beta\0")]
    array = [r for r in components["TOP"].references if r.columns * r.rows > 1][0]
    assert array.properties.S_GDS_PROPERTY == (3, b"arr\0")
    again = str(tmp_path / "again.gds")
    q.write_layout(again, *components.values(), paths_to_polygons=False)
    assert_same(theirs["cells"], summary(tmp_path, again)["cells"])


def test_files_written_here_read_identically_in_klayout(tmp_path):
    child = Component("CHILD")
    child.add((1, 0), q.Rectangle((0, 0), (2, 1)))
    child.add((2, 5), q.Polygon([(0, 0), (3, 0), (3, 1), (1, 2)]))
    tri = q.Polygon([(-0.5, -0.5), (0.5, -0.5), (0, 0.7)])
    tri.add_gds_property(1, "alpha")
    tri.add_gds_property(7, "beta")
    top = Component("TOP")
    top.add((1, 0), tri)
    top.add((3, 1), q.Label("hello", (1.5, -2.5), anchor="SE"))
    for i, caps in enumerate([(0, 0), (0.5, 0.5), (0.2, 0.6), "round"]):
        wire = q.Path((0, 10 * (i + 1)), 1, caps=caps)
        wire.segment([(20, 10 * (i + 1))])
        top.add((2, 5), wire)
    top.add(q.Reference(child, (100, 0)))
    top.add(q.Reference(child, (0, 100), rotation=90, x_reflection=True))
    array = q.Reference(child, (-50, -50), columns=4, rows=3, spacing=(5, 3))
    array.add_gds_property(3, "arr")
    top.add(array)
    top.add(q.Reference(child, (7, 8), rotation=30, scaling=2))
    top.add(q.Reference(child, (-7, 8), scaling=3))
    name = str(tmp_path / "ours.gds")
    q.write_layout(name, top, paths_to_polygons=False)
    theirs = summary(tmp_path, name)
    assert theirs["dbu"] == pytest.approx(0.001)
    cells = theirs["cells"]
    assert_counts(cells, load(name))
    paths = sorted((s["width"], s["bgn_ext"], s["end_ext"], s["round"], json.dumps(s["points"]))
                   for s in cells["TOP"]["shapes"] if s["kind"] == "path")
    assert paths == sorted([
        (1000, 0, 0, False, "[[0, 10000], [20000, 10000]]"),
        (1000, 500, 500, False, "[[0, 20000], [20000, 20000]]"),
        (1000, 200, 600, False, "[[0, 30000], [20000, 30000]]"),
        (1000, 500, 500, True, "[[0, 40000], [20000, 40000]]"),
    ])
    shapes = sorted((s for s in cells["TOP"]["shapes"] if s["kind"] != "path"), key=lambda s: s["kind"])
    (area, text) = shapes
    assert area["layer"] == [1, 0] and area["properties"] == {"1": "alpha", "7": "beta"}
    assert area["bbox"] == [-500, -500, 500, 700]
    assert (text["string"], text["x"], text["y"], text["halign"], text["valign"]) == ("hello", 1500, -2500, 2, 2)
    instances = sorted(map(instance_key, cells["TOP"]["instances"]))
    assert instances == sorted([
        ("CHILD", 100000, 0, 0.0, 1.0, False, 1, "{}"),
        ("CHILD", 0, 100000, 90.0, 1.0, True, 1, "{}"),
        ("CHILD", -50000, -50000, 0.0, 1.0, False, 12, json.dumps({"3": "arr"})),
        ("CHILD", 7000, 8000, 30.0, 2.0, False, 1, "{}"),
        ("CHILD", -7000, 8000, 0.0, 3.0, False, 1, "{}"),
    ])
    assert cells["CHILD"]["bbox"] == [0, 0, 3000, 2000]


# The corpus generator lives in the shared folder beside the project's checkout.
CORPUS_SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "bench", "make_corpus.py")


@pytest.mark.skipif(not os.path.isfile(CORPUS_SCRIPT), reason="the corpus generator is not beside the checkout")
def test_corpus_files_load_with_klayouts_counts(tmp_path):
    with open(CORPUS_SCRIPT) as script:
        generator = script.read()
    klayout(tmp_path, generator, out=str(tmp_path), scale="0.002",
            only="flat,arrays,paths")
    for name in ("flat.gds", "arrays.gds", "paths.gds"):
        path = str(tmp_path / name)
        theirs = summary(tmp_path, path)["cells"]
        components = load(path)
        assert_counts(theirs, components)
        again = str(tmp_path / ("again_" + name))
        q.write_layout(again, *components.values(), paths_to_polygons=False)
        assert_counts(theirs, load(again))
