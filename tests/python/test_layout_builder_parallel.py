"""Files of many placements build their references on several threads: cells placed before
they are defined, missing targets among many, duplicate names, selections and failures of the
build come out as on one thread, in the same order."""
import json
import os
import subprocess
import sys

import pytest

from gds_bytes import aref, boundary, cell, library, sref

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs in a child: a fault in the build must not take the test run with it.
SUMMARY = r"""
import json, sys, warnings
import quarvane as q
tech = q.basic_technology()
def summary(name, cells, post_load):
    seen = {}
    def visit(c):
        # Reads the whole hierarchy below each component while the load is still under way.
        seen[c.name] = sorted((r.component.name, len(r.component.references)) for r in c.references)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            components = q.load_layout(name, technology=tech, cell_names=cells or None,
                                       post_load_function=visit if post_load else None)
        except Exception as exc:
            return {"error": "%s: %s" % (type(exc).__name__, exc)}
    out = {}
    for cell_name, c in sorted(components.items()):
        out[cell_name] = [[r.component.name, list(r.origin), r.rotation, r.columns, r.rows] for r in c.references]
    return {"cells": out, "warnings": [str(w.message) for w in caught], "visited": sorted(seen.items())}
jobs = json.loads(sys.stdin.read())
print(json.dumps([summary(name, cells, post_load) for name, cells, post_load in jobs]))
"""


def read_all(jobs, threads):
    env = dict(os.environ)
    env["_QUARVANE_LAYOUT_THREADS"] = str(threads)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + sys.path)
    done = subprocess.run([sys.executable, "-c", SUMMARY], input=json.dumps(jobs), capture_output=True, text=True,
                          env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


SQUARE = boundary(1, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0)
CELLS = 300
PER_CELL = 20  # 6000 placements: past the size from which the build runs on the pool


def hierarchy(missing_every=0, duplicates=False, bad_cells=(), closing=False):
    """Cell k places cells k+1.. (defined later in the file) and a few arrays; every
    `missing_every`-th placement names a cell that is not in the file; with `closing` the last
    cell places the first, which closes a cycle through all of them."""
    cells = []
    serial = 0
    for k in range(CELLS):
        elements = [SQUARE]
        for j in range(PER_CELL):
            serial += 1
            if missing_every and serial % missing_every == 0:
                elements.append(sref("NOWHERE%d" % serial, j, k))
            elif k + 1 + j % 5 < CELLS:
                target = "L%d" % (k + 1 + j % 5)
                if j % 4 == 3:
                    elements.append(aref(target, 3, 2, (0, 0), (3000, 0), (0, 2000)))
                else:
                    elements.append(sref(target, 100 * j, 7 * k, angle=90.0 * (j % 4)))
        if k in bad_cells:
            elements.append(sref("L%d" % (CELLS - 1), 2 ** 31 - 1, 0))
        if closing and k == CELLS - 1:
            elements.append(sref("L0", 5, 5))
        cells.append(cell("L%d" % k, *elements))
    if duplicates:
        cells += [cell("L%d" % k, SQUARE) for k in range(0, CELLS, 50)]
    return cells


def fixtures():
    return {
        "forward": (library(*hierarchy()), None),
        "missing": (library(*hierarchy(missing_every=37)), None),
        "duplicates": (library(*hierarchy(missing_every=101, duplicates=True)), None),
        "selection": (library(*hierarchy(missing_every=13)), ["L150"]),
        # The cells left out of a selection are freed while the components are handed over.
        "selection, post-load": (library(*hierarchy(missing_every=13)), ["L150"], True),
        "duplicates, post-load": (library(*hierarchy(missing_every=101, duplicates=True)), None, True),
        # Placements whose origins leave the coordinate range once scaled fail the build; the
        # first of them in file order names the error.
        "failing": (library(*hierarchy(missing_every=29, bad_cells=(40, 41, 200)), dbu_m=1.0), None),
        "cycle": (library(*hierarchy(missing_every=43, closing=True)), None),
    }


@pytest.fixture(scope="module")
def reads(tmp_path_factory):
    folder = tmp_path_factory.mktemp("builder_parallel")
    keys, jobs = [], []
    for key, (data, selection, *post_load) in fixtures().items():
        path = folder / (key.replace(", ", "_") + ".gds")
        path.write_bytes(data)
        keys.append(key)
        jobs.append([str(path), selection, bool(post_load)])
    one = dict(zip(keys, read_all(jobs, 1)))
    several = [dict(zip(keys, read_all(jobs, threads))) for threads in (3, 8)]
    return one, several


def test_several_threads_build_what_one_thread_builds(reads):
    one, several = reads
    for other in several:
        for key, result in one.items():
            assert other[key] == result, key


@pytest.mark.parametrize("key, cells, top, warned", [
    ("forward", CELLS, 0, 0),
    ("missing", CELLS, 0, CELLS * PER_CELL // 37),
    ("duplicates", CELLS + CELLS // 50, 0, CELLS * PER_CELL // 101),
    ("selection", CELLS - 150, 150, None),
])
def test_targets_resolve_and_missing_ones_are_warned_once_each(reads, key, cells, top, warned):
    result = reads[0][key]
    assert "error" not in result, result
    assert len(result["cells"]) == cells
    # Every target named before its cell was defined resolves to that cell.
    refs = result["cells"]["L%d" % top]
    assert refs[0][0] == "L%d" % (top + 1)
    assert {r[0] for r in refs} <= {"L%d" % (top + k) for k in range(1, 6)}
    assert [3, 2] in [r[3:] for r in refs]
    missing = [w for w in result["warnings"] if "missing in layout" in w]
    if warned is None:
        assert missing and all("NOWHERE" in w for w in missing)
    elif warned:
        # One warning lists the distinct texts in the order the build found them.
        assert len(missing) == 1
        names = [int(part.split("'")[0]) for part in missing[0].split("NOWHERE")[1:]]
        assert len(names) == warned
        assert names == sorted(names)
    else:
        assert not missing


@pytest.mark.parametrize("key", ["selection", "duplicates"])
def test_a_post_load_function_sees_every_component_whole(reads, key):
    one, several = reads
    plain, called = one[key], one[key + ", post-load"]
    assert called["cells"] == plain["cells"]
    assert called["warnings"] == plain["warnings"]
    # Called once for each loaded component, each seeing its references as loaded.
    assert [name for name, _ in called["visited"]] == sorted(plain["cells"])
    for name, refs in called["visited"]:
        assert [target for target, _ in refs] == sorted(r[0] for r in plain["cells"][name])
        for target, count in refs:
            assert count == len(plain["cells"][target])


def test_duplicate_names_are_renamed_and_placed_by_their_first_cell(reads):
    cells = reads[0]["duplicates"]["cells"]
    renamed = sorted(name for name in cells if "_DUPLICATE_" in name)
    assert renamed == sorted("L%d_DUPLICATE_1" % k for k in range(0, CELLS, 50))
    placed = {r[0] for refs in cells.values() for r in refs}
    assert not placed & set(renamed)


def test_the_first_failing_cell_in_file_order_gives_the_error(reads):
    one, several = reads
    error = one["failing"].get("error", "")
    assert "outside the coordinate range" in error
    for other in several:
        assert other["failing"]["error"] == error


def test_a_cycle_through_every_cell_is_broken_at_the_placement_that_closes_it(reads):
    one, several = reads
    result = one["cycle"]
    assert "error" not in result, result
    # The build's warnings come as one, in the order they were made.
    parts = "; ".join(result["warnings"]).split("; ")
    assert parts[-2:] == ["reference cycle detected",
                          "references that closed a cycle were removed: 'L0' in 'L%d'" % (CELLS - 1)]
    assert sum("missing in layout" in p for p in parts) == CELLS * PER_CELL // 43
    assert "L0" not in [r[0] for r in result["cells"]["L%d" % (CELLS - 1)]]
    assert len(result["cells"]) == CELLS
