"""Reads one after another in a process run on the threads the first one made: every read gives
what the first gave, and a child made by fork (which has none of its parent's threads) reads on
threads of its own with the same result."""
import json
import os
import subprocess
import sys

import pytest

from gds_bytes import aref, boundary, cell, library, sref

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs in a child: a read that hangs or crashes must not take the test run with it.
READS = r"""
import json, os, sys, warnings
import quarvane as q
tech = q.basic_technology()
def summary(name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            components = q.load_layout(name, technology=tech)
        except Exception as exc:
            return {"error": "%s: %s" % (type(exc).__name__, exc)}
    out = {}
    for cell_name, c in components.items():
        out[cell_name] = [[r.component.name, list(r.origin), r.columns, r.rows] for r in c.references]
    return {"order": list(components), "cells": out, "warnings": [str(w.message) for w in caught]}
name, rounds = sys.argv[1], int(sys.argv[2])
results = [summary(name) for _ in range(rounds)]
reader, writer = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(reader)
    os.write(writer, json.dumps(summary(name)).encode())
    os._exit(0)
os.close(writer)
chunks = []
while True:
    chunk = os.read(reader, 1 << 20)
    if not chunk:
        break
    chunks.append(chunk)
_, status = os.waitpid(pid, 0)
print(json.dumps({"results": results, "child": json.loads(b"".join(chunks) or b"null"),
                  "child_status": status}))
"""

SQUARE = boundary(1, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0)


def hierarchy(cells, per_cell, missing_every):
    out, serial = [], 0
    for k in range(cells):
        elements = [SQUARE]
        for j in range(per_cell):
            serial += 1
            if serial % missing_every == 0:
                elements.append(sref("GONE%d" % serial, j, k))
            elif k + 1 + j % 3 < cells:
                target = "C%d" % (k + 1 + j % 3)
                if j % 5 == 4:
                    elements.append(aref(target, 2, 3, (0, 0), (2000, 0), (0, 3000)))
                else:
                    elements.append(sref(target, 10 * j, 3 * k))
        out.append(cell("C%d" % k, *elements))
    # A second cell of a taken name is renamed.
    out.append(cell("C1", SQUARE))
    return out


CASES = [
    # name, cells, placements per cell, a missing target every n placements, threads, part bytes
    ("many small parts", 400, 20, 41, 4, "4096"),
    ("few cells of many placements", 6, 1500, 97, 3, "20000"),
    ("one thread", 300, 20, 53, 1, None),
]


@pytest.mark.parametrize("name,cells,per_cell,missing_every,threads,part_bytes", CASES, ids=[c[0] for c in CASES])
def test_reads_in_turn_share_their_threads(tmp_path, name, cells, per_cell, missing_every, threads, part_bytes):
    path = tmp_path / "layout.gds"
    path.write_bytes(library(*hierarchy(cells, per_cell, missing_every)))
    env = dict(os.environ)
    env["_QUARVANE_LAYOUT_THREADS"] = str(threads)
    env.pop("_QUARVANE_LAYOUT_PART_BYTES", None)
    if part_bytes:
        env["_QUARVANE_LAYOUT_PART_BYTES"] = part_bytes
    env["PYTHONPATH"] = os.pathsep.join([HERE] + sys.path)
    done = subprocess.run([sys.executable, "-c", READS, str(path), "4"], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    first = out["results"][0]
    assert "error" not in first, first
    assert any(w.startswith("cell 'GONE") for w in first["warnings"]), first["warnings"]
    assert "C1_DUPLICATE_1" in first["cells"]
    for later in out["results"][1:]:
        assert later == first
    assert out["child_status"] == 0
    assert out["child"] == first
