"""Files of more than ten thousand cells: the dictionary a load returns holds every cell once,
under its name, as a Component whose references lead to the dictionary's own components, in
the same order and with the same warnings on one thread and on several, from GDSII and from
OASIS (whose cells are named after their placements are read)."""
import json
import os
import subprocess
import sys

import pytest

from gds_bytes import aref, boundary, cell, library, sref

HERE = os.path.dirname(os.path.abspath(__file__))
CELLS = 10500

# Runs in a child: the thread count is fixed when the module first reads it.
SUMMARY = r"""
import json, sys, warnings
import quarvane as q
name, oasis = sys.argv[1], sys.argv[2]
tech = q.basic_technology()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    components = q.load_layout(name, technology=tech)
    if oasis != "-":
        q.write_layout(oasis, *components.values())
        del components
        components = q.load_layout(oasis, technology=tech)
bad = []
for key, c in components.items():
    if type(c) is not q.Component or not isinstance(key, str) or c.name != key:
        bad.append(key)
    for r in c.references:
        # A referenced cell is the very object the dictionary holds under its name.
        if components.get(r.component.name) is not r.component:
            bad.append((key, r.component.name))
out = {
    "order": list(components),
    "references": {k: [[r.component.name, list(r.origin), r.columns, r.rows] for r in c.references]
                   for k, c in components.items()},
    "warnings": [str(w.message) for w in caught],
    "bad": bad,
}
print(json.dumps(out))
"""


def read(path, threads, oasis):
    env = dict(os.environ)
    env["_QUARVANE_LAYOUT_THREADS"] = str(threads)
    done = subprocess.run([sys.executable, "-c", SUMMARY, str(path), str(oasis) if oasis else "-"],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def many_cells():
    """Leaves, cells placing a few of the cells after them (defined later in the file), some
    arrays, one cell of a duplicate name and one placement of a cell that is not there."""
    square = boundary(1, 0, 0, 10, 0, 10, 10, 0, 10, 0, 0)
    cells = []
    for k in range(CELLS):
        elements = [square]
        for j in (1, 7, 31):
            if k + j < CELLS and k % 3 != 2:
                elements.append(sref("C%05d" % (k + j), j, k))
        if k % 97 == 0 and k + 2 < CELLS:
            elements.append(aref("C%05d" % (k + 2), 4, 3, (0, 0), (400, 0), (0, 300)))
        if k == 5000:
            elements.append(sref("ABSENT", 0, 0))
        cells.append(cell("C%05d" % k, *elements))
    cells.append(cell("C00010", square))
    return library(*cells)


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    folder = tmp_path_factory.mktemp("many_cells")
    path = folder / "many.gds"
    path.write_bytes(many_cells())
    out = {}
    for threads in (1, 4):
        out["gds", threads] = read(path, threads, None)
        out["oas", threads] = read(path, threads, folder / ("many_%d.oas" % threads))
    return out


@pytest.mark.parametrize("kind", ["gds", "oas"])
def test_every_cell_comes_once_under_its_name(results, kind):
    one = results[kind, 1]
    assert one["bad"] == []
    names = ["C%05d" % k for k in range(CELLS)] + ["C00010_DUPLICATE_1"]
    assert sorted(one["order"]) == sorted(names)
    # Cell k places the cells k+1, k+7 and k+31 unless k % 3 == 2.
    assert [r[0] for r in one["references"]["C00003"][:3]] == ["C00004", "C00010", "C00034"]
    assert one["references"]["C00002"] == []
    assert ["C00099", [0, 0], 4, 3] in one["references"]["C00097"]
    assert "cell 'ABSENT' missing in layout" in one["warnings"]


@pytest.mark.parametrize("kind", ["gds", "oas"])
def test_several_threads_give_what_one_gives(results, kind):
    assert results[kind, 4] == results[kind, 1]
