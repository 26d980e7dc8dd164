"""What the GDSII reader's threads convert ahead (cells, placements, shapes and labels) reaches the
components in file order: every cell's shapes and labels per layer in order, its references in
order, the warnings and the first error are those of a reading on one thread, whatever the part
size and the thread count."""
import json
import os
import subprocess
import sys

import pytest

from gds_bytes import aref, boundary, cell, i16, i32, label, library, path, rec, sref, text

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs in a child: a fault in the reader must not take the test run with it. Everything is kept
# in the order the component holds it; large results are compared by digest.
SUMMARY = r"""
import hashlib, json, sys, warnings
import quarvane as q
tech = q.basic_technology()
def props(o):
    try:
        return sorted(map(str, o.properties.S_GDS_PROPERTY))
    except KeyError:
        return []
def summary(name, layers, cell_names):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            components = q.load_layout(name, technology=tech, layers=layers, cell_names=cell_names, compact=False)
        except Exception as exc:
            return {"error": "%s: %s" % (type(exc).__name__, exc)}
    cells = {}
    for cell_name in sorted(components):
        c = components[cell_name]
        shapes = [[list(layer), [[type(s).__name__, [s.x_min, s.y_min, s.x_max, s.y_max], props(s)] for s in items]]
                  for layer, items in sorted(c.structures.items())]
        labels = [[list(layer), [[l.text, list(l.origin), l.rotation, l.scaling, l.anchor, l.x_reflection, props(l)]
                                 for l in items]] for layer, items in sorted(c.labels.items())]
        refs = [[r.component.name, list(r.origin), r.rotation, r.scaling, r.x_reflection, r.columns, r.rows,
                 list(r.spacing), props(r)] for r in c.references]
        cells[cell_name] = [shapes, labels, refs, c.technology is tech, c.name]
    digest = hashlib.sha256(json.dumps(cells, sort_keys=True).encode()).hexdigest()
    counts = {n: [sum(len(s) for _, s in v[0]), sum(len(l) for _, l in v[1]), len(v[2])] for n, v in cells.items()}
    names = {n: v[4] for n, v in cells.items()}
    return {"digest": digest, "counts": counts, "names": names, "warnings": [str(w.message) for w in caught]}
names, layers, cell_names = json.loads(sys.stdin.read())
print(json.dumps([summary(n, layers, cell_names) for n in names]))
"""


def read_all(names, threads, part_bytes, layers=None, cell_names=None):
    env = dict(os.environ)
    env["_QUARVANE_LAYOUT_THREADS"] = str(threads)
    env.pop("_QUARVANE_LAYOUT_PART_BYTES", None)
    if part_bytes is not None:
        env["_QUARVANE_LAYOUT_PART_BYTES"] = str(part_bytes)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + sys.path)
    done = subprocess.run([sys.executable, "-c", SUMMARY], input=json.dumps([names, layers, cell_names]), capture_output=True,
                          text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def square(layer, x, y=0, size=1000, extra=b""):
    return boundary(layer, x, y, x + size, y, x + size, y + size, x, y + size, x, y, extra=extra)


def props(*pairs):
    return b"".join(rec(43, 2, i16(a)) + rec(44, 6, text(v)) for a, v in pairs)


def absolute_label():
    """A label whose absolute-angle flag the reader ignores with a warning."""
    return (rec(12, 0) + rec(13, 2, i16(5)) + rec(22, 2, i16(0)) + rec(26, 1, i16(0x0002)) +
            rec(16, 3, i32(0, 0)) + rec(25, 6, text("abs")) + rec(17, 0))


# Every vertex the same: the reader takes it, and its conversion fails in the sink.
POINT_AREA = boundary(1, 7, 7, 7, 7, 7, 7, 7, 7)


def body(k, n=12):
    """Shapes on three layers mixed with paths, labels (some with properties) and placements."""
    out = []
    for i in range(n):
        x = 2000 * i + k
        out.append(square(1 + i % 3, x, extra=props((1, "p%d" % i)) if i % 5 == 2 else b""))
        if i % 3 == 0:
            out.append(path(2 + i % 2, 100, i % 3, x, 0, x, 5000 + i))
        if i % 4 == 1:
            out.append(label(3 + i % 2, "L%d_%d" % (k, i), x, -i))
    return out


def cells_with(late=(), at=7, count=10):
    """Cells placing each other, the targets of some defined only later (and one never); a name
    used twice; `late` goes into cell `at` between its shapes."""
    cells = []
    for k in range(count):
        shapes = body(k)
        refs = [sref("C%d" % (k + 1), 100 * k, 0, angle=90.0 * (k % 4), reflect=bool(k % 2),
                     extra=props((3, "r%d" % k)) if k % 3 == 0 else b"")] if k + 1 < count else []
        refs.append(aref("C%d" % ((k + 2) % count), 3, 2, (0, 0), (30000, 0), (0, 20000)))
        refs.append(sref("NOWHERE", 5, 5))
        shapes = shapes[:6] + refs + list(late if k == at else ()) + shapes[6:]
        cells.append(cell("C%d" % k, *shapes))
    cells.append(cell("C3", square(1, 0), label(3, "again", 1, 1)))
    return library(*cells)


def many_placements(n):
    """One cell with `n` placements of four targets (one missing, one defined after it): parts of a
    few KiB hold hundreds of them."""
    refs = [sref(("A", "B", "LATER", "NONE")[i % 4], 10 * i, i % 7) for i in range(n)]
    refs.insert(n // 2, aref("A", 4, 4, (0, 0), (400, 0), (0, 400)))
    return library(cell("A", square(1, 0)), cell("B", square(2, 0)),
                   cell("TOP", *refs, *body(0, 40)), cell("LATER", square(3, 0)))


def many_cells(count=400):
    """Cells in rows of placements of the cells before them, some placing a cell that comes at
    the end and some a duplicate's rename; a name used again every hundred cells, so that its
    duplicates fall into other parts."""
    cells = []
    for k in range(count):
        refs = [sref("M%d" % j, 10 * j, k) for j in range(max(0, k - 6), k)]
        if k % 9 == 4:
            refs.append(aref("Z%d" % (k % 7), 2, 3, (0, 0), (200, 0), (0, 300)))
        if k % 100 == 50:
            refs.append(sref("D_DUPLICATE_1", 1, 1))
        name = "D" if k % 100 == 0 else "M%d" % k
        cells.append(cell(name, square(1 + k % 2, k), *refs))
    cells.extend(cell("Z%d" % z, square(3, z)) for z in range(7))
    return library(*cells)


def layered(per_layer=150):
    """One large cell listed layer by layer, as most writers list a cell: a layer that comes back
    after others, a long stretch of placements only (parts without shapes), labels, and a layer
    whose only shape is the cell's last element; the cell it places comes after it."""
    shapes = [square(layer, 2000 * i, 100 * layer) for layer in (1, 2, 3) for i in range(per_layer)]
    refs = [sref("LEAF", 7 * i, 3) for i in range(300)]
    labels = [label(5, "T%d" % i, i, -i) for i in range(20)]
    again = [square(2, 2000 * i, -5000) for i in range(40)]
    return library(cell("TOP", *shapes, *refs, *labels, *again, square(9, 1, 1)), cell("LEAF", square(4, 0)))


def unclosed():
    """A structure without its ENDSTR: the part that assumes a reader between structures there is
    not used."""
    data = cells_with()
    end = data.index(rec(6, 6, text("C6"))) - len(rec(5, 2, b"\0" * 24)) - len(rec(7, 0))
    assert data[end:end + 4] == rec(7, 0)
    return data[:end] + data[end + 4:]


FIXTURES = {
    "cells": cells_with(),
    "warning_then_failure": cells_with(late=[absolute_label(), square(4, 9), POINT_AREA, square(4, 11)]),
    # The failing element first in its structure: the part that begins there fails at once.
    "failure_first": cells_with(late=[POINT_AREA], at=0),
    "unclosed": unclosed(),
    "placements": many_placements(3000),
    "many_cells": many_cells(),
    "layered": layered(),
}


def check_fixtures(one):
    """The fixtures show what they are meant to (on one thread)."""
    cells = one["cells"]
    assert "error" not in cells, cells
    assert "C3_DUPLICATE_1" in cells["counts"]
    assert one["many_cells"]["names"]["D_DUPLICATE_2"] == "D_DUPLICATE_2"
    assert any("missing in layout" in w for w in cells["warnings"])
    for key in ("warning_then_failure", "failure_first"):
        position = FIXTURES[key].index(POINT_AREA)
        assert "BOUNDARY record at byte %d" % position in one[key]["error"], one[key]
    assert "error" in one["unclosed"]
    # Every placement of a target that exists, the array as one reference.
    assert one["placements"]["counts"]["TOP"][2] == 3000 * 3 // 4 + 1
    counts = one["many_cells"]["counts"]
    assert {"D", "D_DUPLICATE_1", "D_DUPLICATE_3"} <= set(counts), sorted(counts)[:10]
    # M3 places M0 (a "D" there: missing) to M2, and every cell from M10 on six cells.
    assert counts["M3"][2] == 2 and counts["M10"][2] == 6 and counts["M13"][2] == 7
    assert not any("cycle" in w for w in one["many_cells"]["warnings"])
    assert one["layered"]["counts"]["TOP"] == [3 * 150 + 40 + 1, 20, 300]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("drafts")
    names = []
    for key, data in FIXTURES.items():
        p = folder / (key + ".gds")
        p.write_bytes(data)
        names.append(str(p))
    return names


@pytest.mark.parametrize("part_bytes", [40, 300, 16384, None])
def test_parts_on_threads_give_the_one_thread_components_in_order(files, part_bytes):
    one = dict(zip(FIXTURES, read_all(files, 1, part_bytes)))
    check_fixtures(one)
    for threads in (2, 8):
        several = dict(zip(FIXTURES, read_all(files, threads, part_bytes)))
        for key in FIXTURES:
            assert several[key] == one[key], (key, threads, part_bytes)


def test_layers_left_out_are_left_out_of_what_threads_convert(files):
    layers = [[1, 0], [3, 0]]
    one = dict(zip(FIXTURES, read_all(files, 1, 300, layers)))
    assert set(one["cells"]["counts"]) >= {"C0", "C3"}
    several = dict(zip(FIXTURES, read_all(files, 8, 300, layers)))
    assert several == one


@pytest.mark.parametrize("part_bytes", [300, 16384])
@pytest.mark.parametrize("cell_names", [["M250"], ["D_DUPLICATE_2", "M7"], ["D", "NOWHERE"]])
def test_cells_asked_for_by_name_read_alike_on_threads(files, part_bytes, cell_names):
    one = dict(zip(FIXTURES, read_all(files, 1, part_bytes, cell_names=cell_names)))
    assert set(cell_names) & set(one["many_cells"]["counts"])
    several = dict(zip(FIXTURES, read_all(files, 8, part_bytes, cell_names=cell_names)))
    assert several == one


def test_files_of_many_parts_read_alike_without_the_hook(tmp_path):
    """Past sixteen parts of the reader's own size (2 MiB) a file is read in parts on every
    thread: what they convert ahead must land where one thread puts it."""
    data = many_placements(80000)
    assert len(data) > 2 << 20
    p = tmp_path / "big.gds"
    p.write_bytes(data)
    one = read_all([str(p)], 1, None)[0]
    assert "error" not in one, one
    assert one == read_all([str(p)], 8, None)[0]
