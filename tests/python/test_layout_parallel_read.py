"""A GDSII file read in many parts on several threads gives what one thread gives: the same
cells, shapes, references, warnings and first error, wherever the parts are cut."""
import json
import math
import os
import subprocess
import sys

import pytest

from gds_bytes import aref, boundary, cell, i16, i32, label, library, path, rec, sref, text

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs in a child: a fault in the reader must not take the test run with it.
SUMMARY = r"""
import json, sys, warnings
import quarvane as q
tech = q.basic_technology()
def gds_properties(s):
    try:
        return sorted(map(str, s.properties.S_GDS_PROPERTY))
    except KeyError:
        return []
def summary(name, compact):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            components = q.load_layout(name, technology=tech, compact=compact)
        except Exception as exc:
            return {"error": "%s: %s" % (type(exc).__name__, exc)}
    cells = {}
    for cell_name, c in components.items():
        shapes = []
        for layer, items in c.structures.items():
            for s in items:
                shapes.append([list(layer), type(s).__name__, [s.x_min, s.y_min, s.x_max, s.y_max],
                               gds_properties(s)])
        labels = [[list(layer), l.text, list(l.origin)] for layer, ls in c.labels.items() for l in ls]
        refs = [[r.component.name, list(r.origin), r.rotation, r.x_reflection, r.columns, r.rows]
                for r in c.references]
        cells[cell_name] = [sorted(map(str, shapes)), sorted(map(str, labels)), sorted(map(str, refs))]
    return {"cells": cells, "warnings": [str(w.message) for w in caught]}
names = json.loads(sys.stdin.read())
print(json.dumps([[summary(n, False), summary(n, True)] for n in names]))
"""


def read_all(names, threads, part_bytes):
    env = dict(os.environ)
    env["_QUARVANE_LAYOUT_THREADS"] = str(threads)
    env["_QUARVANE_LAYOUT_PART_BYTES"] = str(part_bytes)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + sys.path)
    done = subprocess.run([sys.executable, "-c", SUMMARY], input=json.dumps(names), capture_output=True,
                          text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


SQUARE = boundary(1, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0)


def props(*pairs):
    return b"".join(rec(43, 2, i16(a)) + rec(44, 6, text(v)) for a, v in pairs)


def octagon(layer, cx, cy, r):
    xy = []
    for k in range(9):
        a = 2 * math.pi * (k % 8) / 8
        xy += [cx + round(r * math.cos(a)), cy + round(r * math.sin(a))]
    return boundary(layer, *xy)


def strans_label(flags):
    return (rec(12, 0) + rec(13, 2, i16(2)) + rec(22, 2, i16(0)) + rec(26, 1, i16(flags)) +
            rec(16, 3, i32(0, 0)) + rec(25, 6, text("abs")) + rec(17, 0))


def many_cells(late=()):
    """Twelve cells that refer down the chain; `late` adds elements to the cells from the tenth on,
    so that cut small they land in parts far past the first ones still being replayed."""
    cells = []
    for k in range(12):
        shapes = [boundary(1 + k % 3, k * 10, 0, k * 10 + 500, 0, k * 10 + 500, 700, k * 10, 700, k * 10, 0)
                  for _ in range(3)]
        shapes.append(path(2, 100, k % 3, 0, 0, 1000 * (k + 1), 0))
        shapes.append(label(3, "c%d" % k, k, -k))
        if k:
            shapes.append(sref("C%d" % (k - 1), 5000 * k, 0, angle=90.0 * (k % 4), reflect=bool(k % 2)))
        if k >= 10:
            shapes += list(late)
        cells.append(cell("C%d" % k, *shapes))
    cells.append(cell("C3", SQUARE))
    cells.append(cell("TOP", aref("C11", 3, 2, (0, 0), (30000, 0), (0, 20000)), sref("NOWHERE", 0, 0)))
    return library(*cells)


# Odd coordinate count: the record fails where it is read.
BAD_XY = rec(8, 0) + rec(13, 2, i16(1)) + rec(14, 2, i16(0)) + rec(16, 3, i32(0, 0, 5)) + rec(17, 0)
# Every vertex the same: the reader takes it, and its conversion fails in the sink.
POINT_AREA = boundary(1, 7, 7, 7, 7, 7, 7, 7, 7)


def unclosed_cell():
    """A structure without its ENDSTR: the part cut at the next BGNSTR assumes a reader between
    structures, and the reader arrives inside one, so the part must not be used."""
    data = many_cells()
    end_of_c5 = data.index(rec(6, 6, text("C6"))) - len(rec(5, 2, b"\0" * 24)) - len(rec(7, 0))
    assert data[end_of_c5:end_of_c5 + 4] == rec(7, 0)
    return data[:end_of_c5] + data[end_of_c5 + 4:]


FIXTURES = {
    "rich": library(
        cell("CHILD", SQUARE, octagon(4, 0, 0, 50000)),
        cell("TOP",
             boundary(1, 0, 0, 3000, 0, 1000, 2000, 0, 0, extra=props((5, "five"), (7, "seven"))),
             label(3, "hello", 1500, -2500, anchor=10),
             sref("CHILD", 100000, 0, angle=90.0, reflect=True),
             aref("CHILD", 4, 3, (0, 0), (20000, 0), (0, 9000)),
             strans_label(0x0004),
             rec(29, 3, i32(7)))),
    "many": many_cells(),
    "cycle": library(cell("A", sref("B", 0, 0)), cell("B", sref("A", 0, 0), SQUARE)),
    # Conversion failures are found when the sink takes the element: a sliver that snapping
    # makes degenerate, after elements that convert.
    "degenerate": library(cell("T", SQUARE, boundary(1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0), SQUARE), dbu_m=1e-12),
    # A warning of an element and an ignored record, both late in the file.
    "late_warning": many_cells(late=[strans_label(0x0004), rec(29, 3, i32(7))]),
    # Errors late in the file, after a warning in the same cell: one found by the reader, one by
    # the sink when it converts the element.
    "late_error": many_cells(late=[strans_label(0x0002), BAD_XY]),
    "late_conversion_error": many_cells(late=[strans_label(0x0002), POINT_AREA, SQUARE]),
    # Always in one part (no part begins at an element after an ignored record): the conversion
    # failure, found only when the part is replayed, comes first in the file and is the error.
    "conversion_before_read_error": many_cells(late=[POINT_AREA, rec(29, 3, i32(7)), BAD_XY]),
    "unclosed": unclosed_cell(),
}
def damaged(data):
    """Every cut of the file, and a byte of every record header (and some payload) flipped."""
    out = []
    for cut in range(0, len(data), 7):
        out.append(data[:cut])
    for i in range(0, len(data), 5):
        flipped = bytearray(data)
        flipped[i] ^= 0x40 if i % 2 else 0x07
        out.append(bytes(flipped))
    return out


@pytest.mark.parametrize("part_bytes", [1, 40, 300])
def test_parts_on_threads_read_as_one_thread_does(tmp_path, part_bytes):
    names = []
    for key, data in FIXTURES.items():
        p = tmp_path / (key + ".gds")
        p.write_bytes(data)
        names.append(str(p))
    one = dict(zip(FIXTURES, read_all(names, 1, part_bytes)))
    # The fixtures show what they are meant to: the faults are where they were put.
    assert "error" not in one["rich"][0], one["rich"][0]
    assert len(one["many"][0]["cells"]) == 14
    assert any("missing in layout" in w for w in one["many"][0]["warnings"])
    assert "error" in one["degenerate"][0]
    late = one["late_warning"][0]
    assert any("absolute" in w for w in late["warnings"]) and any("ignored" in w for w in late["warnings"])
    bad_xy = FIXTURES["late_error"].index(BAD_XY) + len(rec(8, 0) + rec(13, 2, i16(1)) + rec(14, 2, i16(0)))
    assert "XY record at byte %d" % bad_xy in one["late_error"][0]["error"]
    point_area = FIXTURES["late_conversion_error"].index(POINT_AREA)
    assert "BOUNDARY record at byte %d" % point_area in one["late_conversion_error"][0]["error"]
    point_area = FIXTURES["conversion_before_read_error"].index(POINT_AREA)
    assert "BOUNDARY record at byte %d" % point_area in one["conversion_before_read_error"][0]["error"]
    assert "error" in one["unclosed"][0] and "error" in one["unclosed"][1]
    for threads in (2, 4, 8):
        several = dict(zip(FIXTURES, read_all(names, threads, part_bytes)))
        for key in FIXTURES:
            assert one[key] == several[key], (key, threads)


def test_damaged_files_fail_alike_in_parts(tmp_path):
    names = []
    for key in ("rich", "many"):
        for k, data in enumerate(damaged(FIXTURES[key])):
            p = tmp_path / ("%s_%d.gds" % (key, k))
            p.write_bytes(data)
            names.append(str(p))
    one = read_all(names, 1, 24)
    assert sum("error" in a[0] for a in one) > len(names) // 2
    for threads in (2, 5):
        several = read_all(names, threads, 24)
        mismatches = [(n, a, b) for n, a, b in zip(names, one, several) if a != b]
        assert not mismatches, (threads, mismatches[:3])


def large_library(tail=()):
    """Some megabytes: parts cut small give the walk ranges of many pages, and the reader gives
    pages back behind it and behind the walks while parts are still parsed ahead."""
    cells = []
    for k in range(160):
        shapes = [boundary(1 + j % 4, j * 7, k, j * 7 + 50, k, j * 7 + 50, k + 90, j * 7, k + 90, j * 7, k)
                  for j in range(300)]
        shapes.append(path(2, 20, k % 3, 0, 0, 100 * (k + 1), 0))
        shapes.append(label(3, "L%d" % k, k, k))
        if k == 159:
            shapes += list(tail)
        cells.append(cell("K%d" % k, *shapes))
    cells.append(cell("TOP", *[sref("K%d" % k, 0, 1000 * k) for k in range(0, 160, 7)]))
    return library(*cells)


@pytest.mark.parametrize("part_bytes", [700, 60000])
def test_large_files_in_small_parts_read_as_one_thread_does(tmp_path, part_bytes):
    large = large_library()
    # A file cut short ends inside a part parsed ahead, which the reader must not take for whole.
    fixtures = {"large": large, "large_late_error": large_library(tail=[strans_label(0x0002), BAD_XY]),
                "large_cut_short": large[:len(large) * 97 // 100]}
    names = []
    for key, data in fixtures.items():
        assert len(data) > 2 << 20
        p = tmp_path / (key + ".gds")
        p.write_bytes(data)
        names.append(str(p))
    one = dict(zip(fixtures, read_all(names, 1, part_bytes)))
    assert len(one["large"][0]["cells"]) == 161
    assert "XY record at byte" in one["large_late_error"][0]["error"]
    assert "error" in one["large_cut_short"][0]
    for threads in (2, 4, 6, 8):
        several = dict(zip(fixtures, read_all(names, threads, part_bytes)))
        for key in fixtures:
            assert one[key] == several[key], (key, threads)
