"""OASIS files: interchange with KLayout both ways, round trips, and hostile input."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import warnings
import zlib
from fractions import Fraction

import pytest

import quarvane as q
import gds_bytes
from quarvane.extension import _ViewportScene

TECH = q.basic_technology()

needs_klayout = pytest.mark.skipif(shutil.which("klayout") is None, reason="klayout is not installed")


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory(prefix="quarvane_oasis_") as path:
        yield path


def load(name, **kwargs):
    kwargs.setdefault("technology", TECH)
    return q.load_layout(name, **kwargs)


def run_klayout(folder, script, **values):
    path = os.path.join(folder, "script.py")
    with open(path, "w") as f:
        f.write(textwrap.dedent(script))
    command = ["klayout", "-b", "-r", path]
    for key, value in values.items():
        command += ["-rd", f"{key}={value}"]
    subprocess.run(command, check=True, capture_output=True, timeout=120)


# A sorted text summary of a file as KLayout sees it: cells by name, shapes as KLayout prints
# them, instances with target names. Two files with equal summaries hold the same layout.
SUMMARY = '''
import pya
layout = pya.Layout()
layout.read(path)
lines = ["dbu %g" % layout.dbu]
for cell in layout.each_cell():
    for index in layout.layer_indices():
        info = layout.get_info(index)
        for shape in cell.shapes(index).each():
            if shape.is_path():
                text = str(shape.path)
            elif shape.is_text():
                text = "text %s %d %d" % (shape.text.string, shape.text.x, shape.text.y)
            else:
                text = "area %d %s" % (shape.polygon.area2(), shape.bbox())
            lines.append("%s %d/%d %s" % (cell.name, info.layer, info.datatype, text))
    for inst in cell.each_inst():
        a = inst.cell_inst
        lines.append("%s -> %s %s %d %d %s %s" % (cell.name, layout.cell(inst.cell_index).name, inst.cplx_trans,
                                                  a.na, a.nb, a.a, a.b))
open(out, "w").write("\\n".join(sorted(lines)) + "\\n")
'''

SOURCE = '''
import pya
layout = pya.Layout()
layout.dbu = 0.001
top = layout.create_cell("TOP")
sub = layout.create_cell("SUB")
l1 = layout.layer(1, 0)
l2 = layout.layer(2, 5)
sub.shapes(l1).insert(pya.Box(0, 0, 1000, 500))
sub.shapes(l2).insert(pya.Polygon([pya.Point(0, 0), pya.Point(300, 0), pya.Point(300, 300), pya.Point(100, 500)]))
sub.shapes(l2).insert(pya.Polygon([pya.Point(0, 0), pya.Point(400, 400), pya.Point(0, 800)]))
top.shapes(l1).insert(pya.Path([pya.Point(0, 0), pya.Point(5000, 0), pya.Point(5000, 3000)], 200))
top.shapes(l1).insert(pya.Path([pya.Point(0, 9000), pya.Point(7000, 9000)], 400, 200, 200))
top.shapes(l2).insert(pya.Text("hello", pya.Trans(pya.Point(10, 20))))
top.shapes(l2).insert(pya.Text("world", pya.Trans(pya.Point(-30, 40))))
top.insert(pya.CellInstArray(sub.cell_index(), pya.Trans(pya.Point(100, 200))))
top.insert(pya.CellInstArray(sub.cell_index(), pya.Trans(1, False, pya.Point(0, 0)),
                             pya.Vector(2000, 0), pya.Vector(0, 3000), 3, 2))
top.insert(pya.CellInstArray(sub.cell_index(), pya.Trans(2, True, pya.Point(-500, 700))))
for i in range(40):
    top.shapes(l1).insert(pya.Box(i * 2000, 10000, i * 2000 + 1000, 11000 + 10 * i))
options = pya.SaveLayoutOptions()
options.format = "OASIS"
options.oasis_compression_level = int(level)
options.oasis_write_cblocks = int(cblocks) == 1
options.oasis_strict_mode = int(strict) == 1
layout.write(out, options)
'''


def summary(folder, path):
    out = os.path.join(folder, os.path.basename(path) + ".txt")
    run_klayout(folder, SUMMARY, path=path, out=out)
    with open(out) as f:
        return f.read()


KLAYOUT_FORMS = [
    pytest.param(0, 0, 0, id="plain"),
    pytest.param(2, 1, 1, id="cblocks-strict"),
    pytest.param(10, 1, 0, id="cblocks-compact"),
]


@needs_klayout
@pytest.mark.parametrize("level,cblocks,strict", KLAYOUT_FORMS)
def test_klayout_files_read_and_write_back_identically(folder, level, cblocks, strict):
    source = os.path.join(folder, "source.oas")
    run_klayout(folder, SOURCE, out=source, level=level, cblocks=cblocks, strict=strict)
    cells = load(source)
    assert sorted(cells) == ["SUB", "TOP"]
    top = cells["TOP"]
    assert len(top.references) == 3
    assert sorted(label.text for label in top.labels[(2, 5)]) == ["hello", "world"]
    assert len(top.structures[(1, 0)]) == 42
    expected = summary(folder, source)
    for our_level in (0, 1, 9):
        written = os.path.join(folder, f"ours{our_level}.oas")
        q.write_layout(written, top, compression_level=our_level, paths_to_polygons=False)
        assert summary(folder, written) == expected
        again = load(written)
        assert again["TOP"] == top and again["SUB"] == cells["SUB"]


@needs_klayout
def test_component_write_oas_is_read_by_klayout(folder):
    inner = q.Component("INNER", technology=TECH)
    inner.add((3, 1), q.Rectangle((0, 0), (2, 1)))
    outer = q.Component("OUTER", technology=TECH)
    outer.add((1, 0), q.Polygon([(0, 0), (4, 0), (4, 1), (1, 3)]))
    outer.add(q.Label("pin", (1.5, -2), anchor="SW"))
    outer.add(q.Reference(inner, (10, 0), columns=4, rows=2, spacing=(3, -5)))
    path = os.path.join(folder, "outer.oas")
    assert outer.write_oas(path, compression_level=6) is outer
    text = summary(folder, path)
    assert "OUTER -> INNER" in text and " 4 2 " in text
    assert "OUTER 0/0 text pin 1500 -2000" in text
    assert "INNER 3/1 area 4000000 (0,0;2000,1000)" in text
    again = load(path)
    assert again["INNER"] == inner
    assert again["OUTER"].structures == outer.structures
    assert str(again["OUTER"].references) == str(outer.references)
    (label,) = again["OUTER"].labels[(0, 0)]
    assert label.text == "pin" and tuple(label.origin) == pytest.approx((1.5, -2))


def test_write_oas_checks_library_properties_before_the_callback(folder):
    c = q.Component("C", technology=TECH)
    path = os.path.join(folder, "c.oas")
    for kwargs, message in [
        (dict(library_properties=5, pre_export_function=5), "^'library_properties' must be a Properties instance.$"),
        (dict(library_properties=None, pre_export_function=5), "^'pre_export_function' must be callable.$"),
    ]:
        with pytest.raises(TypeError, match=message):
            c.write_oas(path, **kwargs)
    assert os.listdir(folder) == []


def test_write_oas_default_name_keeps_the_gdsii_file(folder, monkeypatch):
    # The OASIS file must not land on the name the GDSII export uses.
    monkeypatch.chdir(folder)
    c = q.Component("a/b:c", technology=TECH)
    c.add((1, 0), q.Rectangle((0, 0), (1, 1)))
    c.write_gds()
    gds = open("abc.gds", "rb").read()
    c.write_oas()
    assert sorted(os.listdir(folder)) == ["abc.gds", "abc.oas"]
    assert open("abc.gds", "rb").read() == gds
    assert open("abc.oas", "rb").read().startswith(b"%SEMI-OASIS")


def test_writer_refuses_before_touching_the_file(folder):
    path = os.path.join(folder, "keep.oas")
    with open(path, "wb") as f:
        f.write(b"previous")
    bad_name = q.Component("has space", technology=TECH)
    bad_name.add(q.Rectangle((0, 0), (1, 1)))
    bad_text = q.Component("T", technology=TECH)
    bad_text.add(q.Label("tab\there", (0, 0)))
    cases = [
        (lambda: q.write_layout(path, bad_text, compression_level=10), "between 0 and 9"),
        (lambda: q.write_layout(path, bad_name), "OASIS cell name contains characters outside the OASIS n-string range"),
        (lambda: q.write_layout(path, bad_text), "OASIS text contains characters outside the OASIS a-string range"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError, match=message):
            call()
        with open(path, "rb") as f:
            assert f.read() == b"previous"
    assert sorted(os.listdir(folder)) == ["keep.oas"]


@needs_klayout
def test_zero_length_paths_are_written_in_a_form_klayout_reads(folder):
    c = q.Component("Z", technology=TECH)
    c.add((1, 0), q.Path((1, 2), 0.5))
    path = os.path.join(folder, "z.oas")
    q.write_layout(path, c, paths_to_polygons=False)
    # One zero delta: KLayout refuses an empty point list.
    assert "Z 1/0 (1000,2000;1000,2000) w=500 " in summary(folder, path)
    assert load(path)["Z"] == c


def test_properties_and_paths_round_trip(folder):
    c = q.Component("P", technology=TECH)
    rect = q.Rectangle((0, 0), (1, 2))
    rect.properties.note = ["a b", 5, -7, 2.5]
    c.add((1, 2), rect)
    c.add((1, 2), q.Path((0, 0), 0.5).segment((10, 0)).segment((10, 4)))
    c.add(q.Circle(3, (20, 0)))
    path = os.path.join(folder, "p.oas")
    q.write_layout(path, c, paths_to_polygons=False, compression_level=0)
    again = load(path)["P"]
    assert again == c


def many_cells(count, faults=None):
    """A top cell placing `count` small distinct cells; `faults` maps a cell index to a fault
    that the writer refuses while it writes that cell."""
    top = q.Component("TOP", technology=TECH)
    cells = []
    for k in range(count):
        c = q.Component("C%d" % k, technology=TECH)
        c.add((1, k % 7), q.Rectangle((k, 0), (k + 1 + k % 3, 2)))
        c.add(q.Polygon([(0, 0), (k + 2, 1), (1, k + 3)]))
        fault = (faults or {}).get(k)
        if fault == "repetition":
            c.add(q.Reference(cells[k - 1], (k, -k), columns=5000, rows=5000, spacing=(1, 1)))
        elif k > 0:
            c.add(q.Reference(cells[k - 1], (k, -k)))
        if fault == "sliver":
            # Flat on the coarser grid that the write runs with.
            c.add(q.Polygon([(0, 0), (0.02, 0.004), (0.04, 0)]))
        top.add(q.Reference(c, (0, 3 * k)))
        cells.append(c)
    return top, cells


@pytest.mark.parametrize("level", [0, 1, 6])
def test_many_cells_are_written_in_order_at_every_level(folder, level):
    # Enough cells, and enough bytes in some of them, to span several groups of cells that
    # are compressed together.
    top, cells = many_cells(700)
    for k in (3, 400):
        for i in range(3000):
            cells[k].add((2, 0), q.Rectangle((i, k), (i + 0.5, k + 1 + i % 5)))
    path = os.path.join(folder, "many.oas")
    q.write_layout(path, top, compression_level=level)
    again = load(path)
    assert sorted(again) == sorted(["TOP"] + ["C%d" % k for k in range(700)])
    def contents(c):
        return ({layer: sorted(repr(s) for s in shapes) for layer, shapes in c.structures.items()},
                [(r.component.name, tuple(r.origin)) for r in c.references])

    for k, c in enumerate(cells):
        assert contents(again["C%d" % k]) == contents(c), k


REPETITION = "OASIS repetition exceeds the configured instance bound"
SLIVER = "OASIS polygon is degenerate after grid quantization"


@pytest.mark.parametrize("faults,message", [
    ({5: "repetition"}, REPETITION),
    ({300: "sliver"}, SLIVER),
    ({300: "repetition", 301: "sliver"}, REPETITION),
    ({299: "sliver", 600: "repetition"}, SLIVER),
    ({699: "repetition"}, REPETITION),
])
def test_the_first_refused_cell_decides_the_error_at_every_level(folder, faults, message):
    top, _ = many_cells(700, faults)
    path = os.path.join(folder, "keep.oas")
    grid = q.config.grid
    q.config.grid = 0.01
    try:
        for level in (0, 6):
            with open(path, "wb") as f:
                f.write(b"previous")
            with pytest.raises(RuntimeError, match=message):
                q.write_layout(path, top, compression_level=level)
            with open(path, "rb") as f:
                assert f.read() == b"previous"
    finally:
        q.config.grid = grid


# Byte builders of hand-made files.
def uint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def sint(value):
    return uint((-value << 1) | 1 if value < 0 else value << 1)


def string(text):
    return uint(len(text)) + text


START = b"%SEMI-OASIS\r\n" + uint(1) + string(b"1.0") + uint(0) + uint(1000) + uint(1)


def end_record(scheme=0, size=256, offsets=(0, 0, 0, 0)):
    """END with the tables' offsets (CELLNAME, TEXTSTRING, PROPNAME, PROPSTRING), each strict."""
    pairs = list(offsets) + [0] * (6 - len(offsets))
    head = uint(2) + b"".join(uint(1 if offset else 0) + uint(offset) for offset in pairs)
    pad = size - len(head) - 2 - 1
    return head + uint(pad) + bytes(pad) + uint(scheme)


def cell_with(*records):
    return uint(14) + string(b"A") + b"".join(records)


def rectangle(w=10, h=20, x=0, y=0, extra=b""):
    return uint(20) + bytes([0x7B]) + uint(1) + uint(0) + uint(w) + uint(h) + sint(x) + sint(y) + extra


def repeated_rectangle(x=0):
    """A rectangle of layer 1 in a 2 x 2 matrix: a shape the reader delivers itself."""
    return (uint(20) + bytes([0x7F]) + uint(1) + uint(0) + uint(10) + uint(20) + sint(x) + sint(0) +
            uint(1) + uint(0) + uint(0) + uint(30) + uint(40))


def cblock(payload, declared=None, compressed=None):
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = deflater.compress(payload) + deflater.flush()
    return (uint(34) + uint(0) + uint(len(payload) if declared is None else declared) +
            uint(len(data) if compressed is None else compressed) + data)


def write(folder, data, name="f.oas"):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def test_hand_made_files_read(folder):
    body = cell_with(cblock(rectangle() + rectangle(x=100, extra=b"")), rectangle(x=-50))
    cells = load(write(folder, START + body + end_record()))
    assert len(cells["A"].structures[(1, 0)]) == 3
    # Repetition type 1: 3 x 2 copies of one rectangle; 2-D arrays stay exact.
    repeated = uint(20) + bytes([0x7F]) + uint(1) + uint(0) + uint(10) + uint(20) + sint(0) + sint(0)
    repeated += uint(1) + uint(1) + uint(0) + uint(100) + uint(200)
    cells = load(write(folder, START + cell_with(repeated) + end_record()), compact=False)
    assert len(cells["A"].structures[(1, 0)]) == 6


def start_with_unit(unit):
    """START with a whole number of database units per micrometre."""
    return b"%SEMI-OASIS\r\n" + uint(1) + string(b"1.0") + uint(0) + uint(unit) + uint(1)


def read_warnings(path, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cells = load(path, **kwargs)
    return cells, [str(w.message) for w in caught]


# Database units per micrometre, grid (um), whether the grid holds every multiple of the unit.
UNIT_CASES = [(1000, 0.001, True), (500, 0.001, True), (10000, 0.001, False), (2000, 0.001, False),
              (3, 0.001, False), (10000, 0.0001, True), (1000, 0.002, False), (1, 0.005, True)]


@pytest.mark.parametrize("unit, grid, served", UNIT_CASES)
def test_a_unit_finer_than_the_grid_warns_as_in_gdsii(folder, unit, grid, served):
    saved = q.config.grid
    q.config.grid = grid
    try:
        # The GDSII reader's text, from a GDSII file whose unit the grid does not hold.
        gds = write(folder, gds_bytes.library(gds_bytes.cell("A"), dbu_m=1e-12), "f.gds")
        expected = read_warnings(gds)[1]
        assert len(expected) == 1
        # x from 4 to 10003 database units, in two cells and a compressed block: one warning a file.
        body = cell_with(cblock(rectangle(w=9999, h=10, x=4))) + uint(14) + string(b"B") + rectangle(x=7)
        path = write(folder, start_with_unit(unit) + body + end_record())
        cells, texts = read_warnings(path)
        assert texts == ([] if served else expected)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            _ViewportScene.open(path, technology=TECH, cache_dir="")
        assert [str(w.message) for w in caught] == texts
        (shape,) = cells["A"].structures[(1, 0)]
        low, high = shape.bounds()
        # Each vertex lies on the grid, within half a step of its exact place (internal units).
        g = round(grid * 100000)
        for got, x in ((low[0], 4), (high[0], 10003)):
            units = round(got * 100000)
            assert units % g == 0 and abs(units - Fraction(x * 100000, unit)) <= Fraction(g, 2)
            if served:
                assert units == Fraction(x * 100000, unit)
        if (unit, grid) == (10000, 0.001):
            assert (low[0], high[0]) == (0.0, 1.0)
    finally:
        q.config.grid = saved



BAD_FILES = [
    pytest.param(START + cell_with(rectangle()), "END record 2 at byte .*: missing END record", id="no-end"),
    pytest.param(START + end_record(size=255), "END record is not exactly 256 bytes", id="short-end"),
    pytest.param(START + end_record() + b"\0", "trailing bytes follow END", id="trailing"),
    pytest.param(b"%SEMI-OASIS\r\n" + uint(1) + string(b"1.1") + uint(0) + uint(1000) + uint(1) + end_record(),
                 "unsupported OASIS version", id="version"),
    pytest.param(START + uint(40) + end_record(), "UNKNOWN record 40 at byte 22: record ID exceeds 34", id="id"),
    pytest.param(START + uint(16) + end_record(), "XY mode record appears outside a cell", id="xy"),
    pytest.param(START + cell_with(uint(20) + bytes([0x18]) + sint(0) + sint(0)) + end_record(),
                 "undefined OASIS modal variable layer", id="modal"),
    pytest.param(START + cell_with(cblock(cell_with())) + end_record(),
                 r"CELL record 14 at byte \d+ \(CBLOCK at byte \d+, decompressed byte 0\): CELL is forbidden inside CBLOCK",
                 id="cell-in-cblock"),
    pytest.param(START + cell_with(cblock(rectangle(), declared=4)) + end_record(),
                 "CBLOCK record 34 at byte .*: decompressed byte count exceeds the declared count", id="cblock-size"),
    pytest.param(START + cell_with(cblock(rectangle(), declared=600000000)) + end_record(),
                 "CBLOCK exceeds the configured byte/work bound", id="cblock-bound"),
    pytest.param(START + cell_with(uint(34) + uint(0) + uint(10) + uint(4) + b"\xff\xff\xff\xff") + end_record(),
                 "invalid raw DEFLATE stream", id="cblock-garbage"),
    pytest.param(START + cell_with(uint(13) + uint(5)) + end_record(),
                 "END record 2 at byte .*: CELLNAME reference 5 has no name-table entry", id="undefined-name"),
    pytest.param(START + cell_with(uint(15) + uint(28) + bytes([0x04]) + string(b"p")) + end_record(),
                 "PROPERTY record 28 at byte .*: PROPERTY has no associable preceding record", id="property-after-xy"),
    pytest.param(START + cell_with(uint(0) + cblock(uint(0) + cblock(rectangle()))) + end_record(),
                 "nested CBLOCK is forbidden", id="nested-cblock"),
    pytest.param(START + uint(3) + string(b"A") + uint(4) + string(b"B") + uint(1) + end_record(),
                 "CELLNAME table mixes implicit and explicit records", id="mixed-table"),
    # 4096 x 4097 copies from a handful of bytes: refused before anything is expanded.
    pytest.param(START + cell_with(uint(20) + bytes([0x7F]) + uint(1) + uint(0) + uint(1) + uint(1) + sint(0) +
                                   sint(0) + uint(1) + uint(4094) + uint(4095) + uint(1) + uint(1)) + end_record(),
                 "OASIS repetition expansion exceeds the configured bound", id="repetition-budget"),
    pytest.param(b"%SEMI-OASIS\r\n" + uint(1) + string(b"1.0") + uint(1) + uint(5) + uint(1) + end_record(),
                 "OASIS unit must be positive", id="unit"),
    pytest.param(START + cell_with(rectangle()[:-3]), "truncated input", id="truncated"),
]


@pytest.mark.parametrize("data,message", BAD_FILES)
def test_bad_files_fail_with_positioned_messages(folder, data, message):
    path = write(folder, data)
    with pytest.raises(RuntimeError, match=message) as info:
        load(path)
    assert path in str(info.value)


def test_crc_validation(folder):
    data = START + cell_with(rectangle()) + end_record(scheme=1, size=252)
    good = data + struct.pack("<I", zlib.crc32(data))
    assert "A" in load(write(folder, good, "good.oas"))
    bad = data + struct.pack("<I", zlib.crc32(data) ^ 1)
    with pytest.raises(RuntimeError, match="validation signature mismatch"):
        load(write(folder, bad, "bad.oas"))


# Both signatures over every byte before them, whichever way the records were read: in one
# piece, in blocks inflated ahead, in runs of cells replayed.
@pytest.mark.parametrize("scheme", [1, 2])
@pytest.mark.parametrize("body", [
    pytest.param(lambda: START + cell_with(rectangle()), id="one-cell"),
    pytest.param(lambda: START + cblock_cells(60), id="cblocks"),
    pytest.param(lambda: numbered_file(cblocks=True)[:-256], id="runs-of-cells"),
    # Runs longer than the reader's block of the file: their bytes are stepped over, not read.
    pytest.param(lambda: numbered_file(count=3002)[:-256], id="long-runs-of-cells"),
])
@pytest.mark.parametrize("threads, part_bytes", [(1, 40), (4, 40), (4, 90000), (4, 1 << 20)])
def test_validation_signatures(folder, scheme, body, threads, part_bytes, monkeypatch):
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", str(part_bytes))
    data = body() + end_record(scheme=scheme, size=252)
    signature = zlib.crc32(data) if scheme == 1 else sum(data) & 0xFFFFFFFF
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert len(load(write(folder, data + struct.pack("<I", signature), "good.oas"))) >= 1
        for wrong in (signature ^ 1, signature ^ 0x80000000):
            with pytest.raises(RuntimeError, match="validation signature mismatch"):
                load(write(folder, data + struct.pack("<I", wrong), "bad.oas"))


def test_forward_references_and_properties_resolve_at_the_end(folder):
    # A TEXT and a PROPERTY use TEXTSTRING, PROPNAME and PROPSTRING entries that only the
    # tables after the cell define; a PROPERTY after a RECTANGLE belongs to that rectangle.
    text = uint(19) + bytes([0x7B]) + uint(0) + uint(3) + uint(4) + sint(10) + sint(20)
    prop = uint(28) + bytes([0x16]) + uint(0) + uint(13) + uint(0)
    tables = uint(6) + string(b"hello") + uint(0) + uint(8) + string(b"note") + uint(0)
    tables += uint(10) + string(b"value") + uint(0)
    data = START + cell_with(rectangle(), prop, text) + tables + end_record()
    cell = load(write(folder, data))["A"]
    (label,) = cell.labels[(3, 4)]
    assert label.text == "hello"
    (rect,) = cell.structures[(1, 0)]
    assert rect.properties.note == b"value"
    # The same file without its PROPSTRING entry names the missing reference.
    missing = START + cell_with(rectangle(), prop, text) + tables[: -len(uint(10) + string(b"value") + uint(0))]
    with pytest.raises(RuntimeError, match="PROPSTRING reference 0 has no name-table entry"):
        load(write(folder, missing + end_record(), "missing.oas"))


# Files of many CBLOCKs, read with the blocks inflated on this thread and ahead on several.
def garbage_cblock(declared=40):
    return uint(34) + uint(0) + uint(declared) + uint(4) + b"\xff\xff\xff\xff"


def cblock_cells(count, special=None, between=b""):
    """`count` cells named C0.. of a CELL record and a CBLOCK each; `special` maps a cell number
    to the bytes that stand in for its CBLOCK."""
    special = special or {}
    out = b""
    for k in range(count):
        body = b"".join(rectangle(w=10 + k, h=20 + j, x=j * 50) for j in range(1 + k % 5))
        out += uint(14) + string(b"C%d" % k) + special.get(k, cblock(body)) + between
    return out


def padded_cblock(payload):
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = deflater.compress(payload) + deflater.flush()
    return uint(34) + uint(0) + uint(len(payload)) + uint(len(data) + 1) + data + b"\0"


def damaged_cblock(payload, at):
    """A CBLOCK whose compressed stream has one byte flipped `at` from its end."""
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = bytearray(deflater.compress(payload) + deflater.flush())
    data[-at] ^= 0x5A
    return uint(34) + uint(0) + uint(len(payload)) + uint(len(data)) + bytes(data)


BIG = b"".join(rectangle(w=5 + j, x=j * 7) for j in range(400))
# Larger than one inflate step, so that records are read before the fault is met.
HUGE = b"".join(rectangle(w=1 + j % 997, h=1 + j % 991, x=j * 13, y=j % 7919) for j in range(12000))
CBLOCK_FILES = [
    pytest.param(START + cblock_cells(60) + end_record(), id="good"),
    pytest.param(START + cblock_cells(60, between=uint(0) + uint(15)) + end_record(), id="pad-and-xy-between"),
    # Records the look-ahead does not step over: every block is found anew where the parser stands.
    pytest.param(START + cblock_cells(30, between=rectangle(x=-9)) + end_record(), id="rectangle-between"),
    pytest.param(START + cblock_cells(40, {7: cblock(BIG), 20: cblock(BIG)}) + end_record(), id="blocks-beyond-window"),
    pytest.param(START + cblock_cells(40, {25: garbage_cblock()}) + end_record(), id="garbage-after-good"),
    pytest.param(START + cblock_cells(40, {25: cblock(rectangle() * 3, declared=12)}) + end_record(),
                 id="declared-too-small"),
    pytest.param(START + cblock_cells(40, {25: cblock(rectangle(), declared=200)}) + end_record(),
                 id="declared-too-large"),
    pytest.param(START + cblock_cells(40, {25: padded_cblock(rectangle())}) + end_record(), id="extra-payload"),
    pytest.param(START + cblock_cells(20, {4: damaged_cblock(HUGE, 40), 9: damaged_cblock(HUGE, 400)}) + end_record(),
                 id="damage-late-in-a-long-block"),
    pytest.param(START + cblock_cells(20, {4: cblock(HUGE), 9: damaged_cblock(HUGE, 3)}) + end_record(),
                 id="damage-at-the-end-of-a-long-block"),
    pytest.param(START + cblock_cells(40, {25: cblock(rectangle() + cell_with())}) + end_record(),
                 id="record-error-in-later-block"),
    pytest.param(START + cblock_cells(40, {3: cblock(rectangle()[:-2]), 30: garbage_cblock()}) + end_record(),
                 id="earlier-error-stops-before-damage"),
    pytest.param(START + cblock_cells(40, {5: rectangle(), 6: uint(40), 30: garbage_cblock()}) + end_record(),
                 id="plain-record-error-before-damage"),
    pytest.param(START + cblock_cells(40, {25: cblock(rectangle(), declared=600000000)}) + end_record(),
                 id="budget"),
    pytest.param((START + cblock_cells(40))[:-3], id="payload-cut-short"),
]


def read_everything(folder, path, threads, window, monkeypatch, compact=False):
    """What a read gives: the components written back, the warnings, or the error."""
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    # Windows of `window` decompressed bytes, which these small files are read in.
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", str(window))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            cells = load(path, compact=compact)
        except RuntimeError as error:
            return "error", str(error), [str(w.message) for w in caught]
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", "1")
    out = os.path.join(folder, "back%d.oas" % threads)
    q.write_layout(out, *cells.values())
    with open(out, "rb") as f:
        return sorted(cells), f.read(), [str(w.message) for w in caught]


@pytest.mark.parametrize("data", CBLOCK_FILES)
def test_cblocks_inflated_ahead_read_as_on_one_thread(folder, data, monkeypatch):
    path = write(folder, data)
    alone = read_everything(folder, path, 1, 300, monkeypatch)
    for threads in (2, 5):
        for window in (300, 1 << 20):
            assert read_everything(folder, path, threads, window, monkeypatch) == alone, (threads, window)
    if alone[0] == "error":
        assert path in alone[1]
    else:
        assert len(alone[0]) >= 30


# Files of many cells, parsed side by side in runs of a few cells and replayed in file order.
def cell_by_number(k):
    return uint(13) + uint(k)


def placement(target, x, repeat=b""):
    """A PLACEMENT of a cell by number (an int), by name (bytes), or of the modal cell (None)."""
    if target is None:
        info, name = 0x30, b""
    elif isinstance(target, int):
        info, name = 0xF0, uint(target)
    else:
        info, name = 0xB0, string(target)
    return uint(17) + bytes([info | (0x08 if repeat else 0)]) + name + sint(x) + sint(0) + repeat


def text_by_number(k, x):
    return uint(19) + bytes([0x7B]) + uint(k) + uint(3) + uint(4) + sint(x) + sint(5)


def property_by_numbers(name, value):
    return uint(28) + bytes([0x16]) + uint(name) + uint(13) + uint(value)


def property_literal(name, value):
    return uint(28) + bytes([0x14]) + string(name) + uint(10) + string(value)


def cell_offset_property(offset):
    return uint(28) + bytes([0x15]) + string(b"S_CELL_OFFSET") + uint(8) + uint(offset)


GRID = uint(1) + uint(1) + uint(0) + uint(30) + uint(40)


def gdelta(x, y):
    return uint((abs(x) << 2) | (2 if x < 0 else 0) | 1) + sint(y)


def triangle(x, repeat=b""):
    return (uint(21) + bytes([0x3B | (0x04 if repeat else 0)]) + uint(1) + uint(0) + uint(4) + uint(2) +
            gdelta(10, 0) + gdelta(-5, 8) + sint(x) + sint(0) + repeat)


def flush_path(x):
    return uint(22) + bytes([0xFB]) + uint(2) + uint(0) + uint(3) + uint(5) + uint(4) + uint(1) + gdelta(30, 4) + sint(x) + sint(9)


def circle(radius, x):
    return uint(27) + bytes([0x3B]) + uint(3) + uint(0) + uint(radius) + sint(x) + sint(0)


def numbered_cell(k, count):
    """Cell k of `count`: shapes, a text and properties by number, placements of later cells."""
    body = b"".join(rectangle(w=10 + k, h=20 + j, x=j * 50) for j in range(1 + k % 4))
    body += property_by_numbers(k % 3, k % 5) + text_by_number(k % 4, k)
    if k + 1 < count:
        body += placement(k + 1, 100 * k) + property_literal(b"place", b"p%d" % (k % 6))
        body += placement(None, -7, GRID if k % 2 else b"")
    if k % 7 == 3:
        body += placement(b"C%d" % ((k + 2) % count), 3)
    body += [triangle(k), flush_path(k), circle(5 + k, k), triangle(-k, GRID), b""][k % 5]
    body += rectangle(w=3, x=k, extra=b"") + uint(29)
    return body


def cellname_table(count, offsets=None, explicit=False, name_properties=False):
    """Implicit CELLNAMEs, with S_CELL_OFFSET properties from `offsets`; or, when `explicit`,
    CELLNAMEs that give their numbers, from the last cell to the first. With `name_properties`,
    CELLNAMEs also carry properties of late PROPNAMEs and PROPSTRINGs, literals and repeats;
    with "duplicate", one CELLNAME also gives its S_CELL_OFFSET twice; with "references", no
    value is a text that begins with a NUL."""
    if explicit:
        return b"".join(uint(4) + string(b"C%d" % k) + uint(k) for k in reversed(range(count)))
    out = b""
    for k in range(count):
        out += uint(3) + string(b"C%d" % k)
        if offsets is not None:
            out += cell_offset_property(offsets[k])
        if name_properties == "duplicate" and k == count - 5:
            out += uint(29)
        if name_properties:
            out += [property_of_strings(1, k % 5), property_literal(b"note", b"n%d" % k),
                    property_literal(b"note", b"m") + uint(29), b""][k % 4]
            if k % 6 == 1 and name_properties != "references":
                out += property_bytes(b"raw", b"\0late%d" % (k % 3)) + property_of_strings(2, 3, 4)
            elif k % 6 == 1:
                out += property_of_strings(2, 3, 4) + uint(29)
    return out


OTHER_TABLES = [b"".join(uint(5) + string(b"text%d" % k) for k in range(4)),
                b"".join(uint(7) + string(b"name%d" % k) for k in range(3)),
                b"".join(uint(9) + string(b"string%d" % k) for k in range(5))]


def other_tables():
    return b"".join(OTHER_TABLES)


def numbered_file(count=48, tables="after", cblocks=False, offsets="none", special=None, between=None,
                  more_tables=b"", by_name=(), explicit=False, table_offsets=None, names_in_cblock=False,
                  name_properties=False, starts_out=None):
    """START, the cells (each's body in a CBLOCK when `cblocks`), the name tables, END. The
    tables stand "after" the cells, "before" them, "around" them (CELLNAMEs after, the others
    before) or "between" (CELLNAMEs after, the others in a CBLOCK between two cells). `special`
    maps a cell to the bytes of its body; `between` maps a cell to bytes before its CELL record.
    The cells of `by_name` open with their name rather than their number. S_CELL_OFFSETs are
    "true", "lying" or "none"; `more_tables` follows the tables at the end; CELLNAMEs give their
    numbers when `explicit`, in one CBLOCK when `names_in_cblock`. With `table_offsets`, END
    gives where the tables stand: "true", or a dict that moves some of them ("cell": onto the
    first cell, "past-end", "inside": into the payload of their CBLOCK, or a byte). CELLNAMEs
    carry properties of several kinds with `name_properties`; `starts_out` (a list) receives
    the byte where each cell's record begins."""
    special = special or {}
    between = dict(between or {})
    head = START + {"before": cellname_table(count, explicit=explicit) + other_tables(),
                    "around": other_tables()}.get(tables, b"")
    if tables == "between":
        between[count // 2] = between.get(count // 2, b"") + cblock(other_tables())
    cells, starts = b"", []
    for k in range(count):
        cells += between.get(k, b"")
        starts.append(len(head) + len(cells))
        body = special.get(k, numbered_cell(k, count))
        opening = uint(14) + string(b"C%d" % k) if k in by_name else cell_by_number(k)
        cells += opening + (cblock(body) if cblocks and k not in special else body)
    if starts_out is not None:
        starts_out.extend(starts)
    if offsets == "lying":
        starts = [s * 7 + 3 if k % 3 else 1 << 40 for k, s in enumerate(starts)]
    names = cellname_table(count, None if offsets == "none" else starts, explicit, name_properties)
    if names_in_cblock:
        names = cblock(names)
    tail = b"" if tables == "before" else names
    if tables == "after":
        tail += other_tables()
    found = {}
    if tables == "before":
        found["CELLNAME"], others = len(START), len(START) + len(names)
    else:
        found["CELLNAME"] = len(head) + len(cells)
        others = {"around": len(START), "after": found["CELLNAME"] + len(names)}.get(tables)
    if others is not None:
        for name, table in zip(("TEXTSTRING", "PROPNAME", "PROPSTRING"), OTHER_TABLES):
            found[name], others = others, others + len(table)
    data = head + cells + tail + more_tables
    given = [0, 0, 0, 0]
    if table_offsets:
        moves = {} if table_offsets == "true" else table_offsets
        for k, name in enumerate(("CELLNAME", "TEXTSTRING", "PROPNAME", "PROPSTRING")):
            move = moves.get(name, found.get(name, 0))
            given[k] = {"cell": starts[0], "past-end": len(data) + 4000,
                        "inside": found.get(name, 0) + 5}.get(move, move)
    return data + end_record(offsets=given)


def property_of_strings(name, *references):
    """A PROPERTY of a PROPNAME by number with PROPSTRING values by number."""
    values = b"".join(uint(13) + uint(r) for r in references)
    return uint(28) + bytes([0x06 | (len(references) << 4)]) + uint(name) + values


def property_bytes(name, value):
    """A PROPERTY of a literal name with one b-string value."""
    return uint(28) + bytes([0x14]) + string(name) + uint(11) + string(value)


# Bags of several names, names given twice, PROPSTRINGs of one text under two numbers, and
# values that look like the names the reader makes up for itself.
LATE_BAGS = (rectangle() + property_of_strings(0, 1) + property_literal(b"lit", b"x") + property_of_strings(0, 5) +
             property_of_strings(1, 1, 5, 2) + property_bytes(b"raw", b"\0R" + bytes(8)) +
             rectangle(x=9) + property_bytes(b"raw", b"\0QUARVANE_OAS_CELLNAME_0_1") + property_of_strings(2, 3) +
             placement(47, 0) + property_of_strings(1, 5) + property_bytes(b"lit", b"\0"))
def circle_on(layer, radius, x):
    return uint(27) + bytes([0x3B]) + uint(layer) + uint(0) + uint(radius) + sint(x) + sint(0)


def text_literal(text, x, repeat=b""):
    return uint(19) + bytes([0x5B | (0x04 if repeat else 0)]) + string(text) + uint(3) + uint(4) + sint(x) + sint(5) + repeat


def path_on(layer, x):
    return uint(22) + bytes([0xFB]) + uint(layer) + uint(0) + uint(3) + uint(5) + uint(4) + uint(1) + gdelta(30, 4) + sint(x) + sint(9)


# Shapes converted ahead between others that are not, on one layer, and labels of final texts
# between labels whose texts come later: the order of each layer's list shows.
ONE_LAYER = (rectangle(x=1) + circle_on(1, 4, 2) + rectangle(x=3) + triangle(4, GRID) + rectangle(x=5) +
             path_on(1, 6) + uint(20) + bytes([0x7F]) + uint(1) + uint(0) + uint(4) + uint(4) + sint(7) + sint(0) + GRID +
             path_on(1, 8) + text_literal(b"a", 1) + text_by_number(2, 2) + text_literal(b"b", 3) +
             text_literal(b"c", 4, GRID) + text_literal(b"d", 5) + placement(47, 9) + rectangle(x=10) +
             circle_on(3, 2, 11) + rectangle(x=12))
# One cell placed by number and by name in a row, which read as one name at the end.
TWO_WAYS = (rectangle() + placement(47, 0) + placement(47, 100) + placement(b"C47", 200) + placement(b"C47", 300) +
            placement(47, 400))


CELL_RUN_FILES = [
    pytest.param(numbered_file(), id="names-after"),
    pytest.param(numbered_file(tables="before"), id="names-before"),
    pytest.param(numbered_file(cblocks=True), id="cblocks"),
    pytest.param(numbered_file(cblocks=True, offsets="true"), id="cblocks-cell-offsets"),
    pytest.param(numbered_file(offsets="lying"), id="lying-cell-offsets"),
    pytest.param(numbered_file(tables="around", cblocks=True), id="names-around"),
    pytest.param(numbered_file(tables="between", between={30: uint(0) + uint(0)}), id="tables-between-cells"),
    pytest.param(numbered_file(special={17: cblock(rectangle() + uint(5) + string(b"late"))}),
                 id="name-record-inside-a-cell"),
    pytest.param(numbered_file(between={10: property_literal(b"file", b"level")}), id="property-between-cells"),
    pytest.param(numbered_file(special={5: b"", 6: property_literal(b"on", b"cell") + rectangle(),
                                                7: property_literal(b"on", b"empty") + uint(29)}),
                 id="empty-cells-and-cell-properties"),
    pytest.param(numbered_file(special={40: rectangle() + uint(21) + bytes([0x20]) + uint(9) + uint(3)}), id="damaged-cell-after-good"),
    pytest.param(numbered_file(special={33: uint(20) + bytes([0x18]) + sint(1) + sint(1)}),
                 id="undefined-modal-in-a-later-cell"),
    pytest.param(numbered_file(cblocks=True, special={41: garbage_cblock()}), id="damaged-cblock-of-a-later-cell"),
    pytest.param(numbered_file(cblocks=True, special={41: cblock(rectangle() + rectangle()[:-2])}),
                 id="record-error-inside-a-later-cblock"),
    pytest.param(numbered_file(special={12: numbered_cell(12, 48) + placement(900, 0)}), id="missing-cell-name"),
    # Shapes of one layer in the order given, whether the cell's first ones were converted where
    # its run was parsed or a shape came between them.
    pytest.param(numbered_file(special={k: repeated_rectangle(k) + rectangle(x=3) + rectangle(x=4) for k in (2, 9, 30)}),
                 id="repeated-shape-before-plain-ones"),
    pytest.param(numbered_file(special={k: rectangle(x=1) + repeated_rectangle(k) + rectangle(x=5) + placement(0, 1) +
                                        rectangle(x=6) for k in (3, 20, 47)}), id="repeated-shape-between-plain-ones"),
    # Rows of placements (by number, by name, of the modal cell) long enough that a run's batch
    # is taken whole, split by shapes and properties.
    pytest.param(numbered_file(special={k: b"".join(placement([k + 1, None, b"C%d" % (k + 2)][j % 3], j) +
                                                    (rectangle(x=j) if j % 37 == 36 else b"") +
                                                    (property_literal(b"p", b"v") if j % 53 == 52 else b"")
                                                    for j in range(160)) for k in (4, 5, 30)}),
                 id="long-rows-of-placements"),
    # Elements the sink refuses as they are replayed: prepared, repeated, last of their run.
    pytest.param(numbered_file(special={35: rectangle() + rectangle(w=0) + rectangle()}), id="sink-refuses-a-shape"),
    pytest.param(numbered_file(special={35: rectangle() + triangle(0, GRID) + circle(0, 4) + rectangle()}),
                 id="sink-refuses-a-circle"),
    pytest.param(numbered_file(special={k: numbered_cell(k, 48) + rectangle(w=0) for k in (36, 37)}),
                 id="sink-refuses-the-last-shape"),
    pytest.param(numbered_file(cblocks=True, special={36: cblock(numbered_cell(36, 48) + rectangle(w=0))}),
                 id="sink-refuses-a-shape-inside-a-cblock"),
    pytest.param(numbered_file(special={12: text_by_number(77, 0)}), id="missing-text-string"),
    pytest.param(numbered_file(cblocks=True, special={30: numbered_cell(31, 48)}), id="one-cell-without-cblock"),
    pytest.param(numbered_file()[:-600], id="cut-short"),
    pytest.param(numbered_file(special={k: LATE_BAGS for k in (3, 20, 21, 40)}, more_tables=uint(9) + string(b"string1")),
                 id="late-names-in-property-bags"),
    pytest.param(numbered_file(tables="before", special={k: LATE_BAGS for k in (3, 20, 40)},
                               more_tables=uint(9) + string(b"string1")), id="property-bags-of-known-names"),
    pytest.param(numbered_file(special={k: TWO_WAYS for k in (2, 8, 30, 31)}), id="placed-by-number-and-name"),
    pytest.param(START + b"".join(uint(14) + string(b"D%d" % (k % 9)) + rectangle(x=k) for k in range(60)) +
                 end_record(), id="repeated-cell-names"),
    # Names that come after their use in every form: numbers in an explicit table, cells that
    # open by name while the others place them by number, a cell given twice.
    pytest.param(numbered_file(explicit=True), id="explicit-names-after"),
    pytest.param(numbered_file(explicit=True, tables="around", cblocks=True), id="explicit-names-around"),
    pytest.param(numbered_file(by_name=range(0, 48, 3)), id="cells-by-name-placed-by-number"),
    pytest.param(numbered_file(by_name=(9, 30), special={31: numbered_cell(31, 48) + cell_by_number(9) + rectangle(),
                                                          40: numbered_cell(40, 48) + uint(14) + string(b"C2")}),
                 id="cells-given-twice"),
    # Bags whose requests all answer final names, and bags of literal names only, beside late ones.
    pytest.param(numbered_file(tables="around", special={k: LATE_BAGS for k in (3, 20, 21, 40)}),
                 id="late-cells-known-property-names"),
    pytest.param(numbered_file(special={k: LATE_BAGS + property_literal(b"lit", b"only") + rectangle() +
                                        property_literal(b"lit", b"one") + property_literal(b"lit", b"two")
                                        for k in (5, 6, 7, 8, 9, 10)}, more_tables=uint(9) + string(b"string1")),
                 id="literal-bags-among-late-ones"),
    pytest.param(numbered_file(special={k: ONE_LAYER for k in (4, 5, 19, 33)}), id="kinds-interleaved-on-one-layer"),
    pytest.param(numbered_file(cblocks=True, special={k: cblock(numbered_cell(k, 48) + ONE_LAYER) for k in (6, 30)}),
                 id="kinds-interleaved-inside-cblocks"),
    # A run that fails at its very last record, with the names still to come.
    pytest.param(numbered_file(special={k: numbered_cell(k, 48) + uint(21) + bytes([0x20]) + uint(9) + uint(3)
                                        for k in (23, 44)}), id="failure-at-the-end-of-runs"),
    pytest.param(numbered_file(special={24: numbered_cell(24, 48) + text_by_number(9, 0) + placement(901, 0),
                                        25: numbered_cell(25, 48) + property_of_strings(7, 8)}),
                 id="missing-names-in-several-tables"),
    pytest.param(START + b"".join(uint(14) + string(b"R%d" % k) + placement(b"R%d" % ((k + 1) % 30), 0)
                                  for k in range(30)) + end_record(), id="reference-cycle"),
    # Files that say where their tables are, so that the names may be read before the cells:
    # whatever is taken early must name the cells as the names read at the end do.
    pytest.param(numbered_file(table_offsets="true"), id="offsets-to-names-after"),
    pytest.param(numbered_file(cblocks=True, offsets="true", names_in_cblock=True, table_offsets="true"),
                 id="offsets-to-names-in-a-cblock"),
    pytest.param(numbered_file(explicit=True, cblocks=True, table_offsets="true"), id="offsets-to-explicit-names"),
    pytest.param(numbered_file(tables="around", cblocks=True, table_offsets="true"), id="offsets-to-names-around"),
    pytest.param(numbered_file(table_offsets={"CELLNAME": "cell"}), id="offset-to-a-cell"),
    pytest.param(numbered_file(table_offsets={"CELLNAME": "past-end"}), id="offset-past-the-end"),
    pytest.param(numbered_file(names_in_cblock=True, table_offsets={"CELLNAME": "inside"}),
                 id="offset-into-a-cblock-payload"),
    pytest.param(numbered_file(table_offsets={"TEXTSTRING": 0, "PROPNAME": 0, "PROPSTRING": 0}),
                 id="offset-of-cell-names-only"),
    # Names given outside their table as well: an implicit one shifts the numbers of the table.
    pytest.param(numbered_file(between={20: uint(3) + string(b"EXTRA")}, table_offsets="true"),
                 id="implicit-name-before-its-table"),
    pytest.param(numbered_file(explicit=True, between={20: uint(4) + string(b"X60") + uint(60)},
                               special={30: numbered_cell(30, 48) + placement(60, 5)}, table_offsets="true"),
                 id="explicit-name-outside-its-table"),
    pytest.param(numbered_file(names_in_cblock=True, more_tables=cblock(uint(3) + string(b"AGAIN")),
                               table_offsets="true"), id="table-split-in-two-cblocks"),
    pytest.param(numbered_file(more_tables=cellname_table(48), table_offsets="true"), id="table-given-twice"),
    pytest.param(numbered_file(explicit=True, more_tables=uint(3) + string(b"MIXED"), table_offsets="true"),
                 id="table-mixes-implicit-and-explicit"),
    pytest.param(numbered_file(more_tables=uint(3) + string(b"bad name"), table_offsets="true"),
                 id="table-with-an-invalid-name"),
    # Names merged with the cells' own properties in the order the records came.
    pytest.param(numbered_file(offsets="true", names_in_cblock=True, table_offsets="true",
                               special={5: b"", 6: property_literal(b"on", b"cell") + rectangle(),
                                        7: property_literal(b"S_CELL_OFFSET", b"own") + uint(29)}),
                 id="cell-properties-merged-with-early-names"),
    pytest.param(numbered_file(by_name=range(0, 48, 3), table_offsets="true"), id="early-names-and-cells-by-name"),
    pytest.param(numbered_file(by_name=(9, 30), special={31: numbered_cell(31, 48) + cell_by_number(9) + rectangle(),
                                                          40: numbered_cell(40, 48) + uint(14) + string(b"C2")},
                               table_offsets="true"), id="early-names-of-cells-given-twice"),
    pytest.param(numbered_file(offsets="true", by_name=(9,), special={k: numbered_cell(k, 48) + cell_by_number(9) +
                                                                      property_literal(b"again", b"%d" % k) + rectangle()
                                                                      for k in (20, 31, 44)},
                               table_offsets="true"), id="name-properties-of-a-cell-given-four-times"),
    pytest.param(numbered_file(special={12: numbered_cell(12, 48) + placement(900, 0) + placement(901, 0),
                                        30: numbered_cell(30, 48) + placement(950, 0) + placement(9, 1) +
                                            placement(1000, 0) + text_by_number(77, 0) + text_by_number(70, 0)},
                               table_offsets="true"), id="early-names-with-missing-ones"),
    pytest.param(numbered_file(special={k: LATE_BAGS for k in (3, 20, 21, 40)}, more_tables=uint(9) + string(b"string1"),
                               table_offsets="true"), id="early-property-strings-in-bags"),
    pytest.param(numbered_file(special={k: LATE_BAGS + property_of_strings(1, 40) for k in (3, 21)},
                               table_offsets="true"), id="early-property-strings-missing-one"),
    # Which error comes first: a late cell's, before the table that fails too.
    pytest.param(numbered_file(explicit=True, special={44: rectangle() + uint(21) + bytes([0x20]) + uint(9) + uint(3)},
                               more_tables=uint(4) + string(b"C3") + uint(3), table_offsets="true"),
                 id="late-failure-before-a-failing-table"),
    pytest.param(numbered_file(explicit=True, more_tables=uint(4) + string(b"C3") + uint(3), table_offsets="true"),
                 id="table-repeats-a-reference"),
    # Tables at the end read ahead or not, whole or failing: names with properties of every
    # kind, a table cut short, and which error comes first.
    pytest.param(numbered_file(offsets="true", name_properties=True, table_offsets="true"),
                 id="early-names-with-properties-of-every-kind"),
    pytest.param(numbered_file(offsets="true", name_properties=True, names_in_cblock=True, cblocks=True,
                               table_offsets="true"), id="early-names-with-properties-in-a-cblock"),
    pytest.param(numbered_file(offsets="true", name_properties=True), id="late-names-with-properties-of-every-kind"),
    pytest.param(numbered_file(offsets="true", name_properties="duplicate", table_offsets="true"),
                 id="early-name-with-two-cell-offsets"),
    pytest.param(numbered_file(offsets="true", name_properties="duplicate", special={12: text_by_number(9, 0)}),
                 id="late-name-with-two-cell-offsets-and-a-missing-text"),
    pytest.param(numbered_file(offsets="true", name_properties=True, table_offsets="true",
                               more_tables=cell_offset_property(5) + uint(29)), id="properties-on-the-last-table"),
    # Tables of names in a CBLOCK after the tables they take property names and strings from:
    # the names and their properties are taken as read ahead, whatever follows the block.
    pytest.param(numbered_file(tables="around", offsets="true", name_properties="references", names_in_cblock=True,
                               table_offsets="true"), id="names-in-a-cblock-after-their-property-names"),
    pytest.param(numbered_file(tables="around", offsets="true", name_properties="references", names_in_cblock=True,
                               explicit=True, table_offsets="true"), id="explicit-names-in-a-cblock"),
    pytest.param(numbered_file(tables="around", offsets="true", name_properties="references", names_in_cblock=True,
                               table_offsets="true", more_tables=property_literal(b"after", b"x") + uint(29) +
                               property_of_strings(1, 2)), id="properties-after-a-cblock-of-names"),
    # The repeat takes the last name's S_CELL_OFFSET once more, which it may not hold twice.
    pytest.param(numbered_file(tables="around", offsets="true", names_in_cblock=True, table_offsets="true",
                               more_tables=uint(29)), id="repeat-after-a-cblock-of-names"),
    pytest.param(numbered_file(tables="around", offsets="true", names_in_cblock=True, table_offsets="true",
                               more_tables=cblock(uint(3) + string(b"LAST") + cell_offset_property(1) +
                                                  cell_offset_property(2))),
                 id="two-cell-offsets-in-a-cblock-of-names"),
    pytest.param(numbered_file(tables="around", offsets="true", names_in_cblock=True, table_offsets="true",
                               special={20: numbered_cell(20, 48) + property_of_strings(1, 3)},
                               more_tables=cblock(uint(3) + string(b"C5") + property_of_strings(2, 9))),
                 id="cblock-of-names-given-twice"),
    pytest.param(numbered_file(tables="around", offsets="true", names_in_cblock=True, table_offsets="true",
                               between={30: cblock(uint(9) + string(b"mid"))},
                               more_tables=cblock(uint(3) + string(b"LAST") + property_of_strings(1, 5))),
                 id="cblock-of-names-using-a-string-defined-after-the-cells"),
    pytest.param(numbered_file(tables="around", offsets="true", names_in_cblock=True, table_offsets="true",
                               more_tables=cblock(uint(3) + string(b"LAST") + property_of_strings(7, 1))),
                 id="cblock-of-names-with-an-undefined-property-name"),
    pytest.param(numbered_file(tables="around", offsets="true", names_in_cblock=True, table_offsets="true",
                               more_tables=cblock(uint(3) + string(b"LAST") + uint(28) + bytes([0x16]) + uint(1) +
                                                  uint(3) + uint(0))),
                 id="cblock-of-names-with-a-zero-reciprocal"),
    pytest.param(numbered_file(offsets="true", table_offsets="true")[:-(256 + len(other_tables()) + 40)],
                 id="early-table-cut-short"),
    pytest.param(numbered_file(offsets="true", names_in_cblock=True, table_offsets="true")[:-(256 + len(other_tables()) + 9)],
                 id="early-table-cut-short-in-its-cblock"),
    pytest.param(numbered_file(special={44: rectangle() + uint(21) + bytes([0x20]) + uint(9) + uint(3)},
                               more_tables=uint(3) + string(b"bad name"), table_offsets="true"),
                 id="late-failure-before-an-invalid-name"),
    pytest.param(numbered_file(explicit=True, special={12: numbered_cell(12, 48) + placement(900, 0)},
                               more_tables=uint(4) + string(b"C3") + uint(3), table_offsets="true"),
                 id="failing-table-before-a-missing-name"),
    pytest.param(numbered_file(special={12: numbered_cell(12, 48) + text_by_number(3, 1) + placement(46, 2)},
                               more_tables=uint(3) + string(b"C0"), table_offsets="true"),
                 id="table-names-a-cell-twice"),
    # Bags that hold one final name before they take late ones, and a name record right after
    # an element with properties.
    pytest.param(numbered_file(special={k: numbered_cell(k, 48) + rectangle(x=3) + property_literal(b"lit", b"x") +
                                        property_literal(b"lit", b"y") + property_of_strings(0, 1) +
                                        rectangle(x=4) + property_literal(b"name0", b"a") + property_of_strings(0, 2) +
                                        rectangle(x=5) + property_bytes(b"raw", b"plain") + property_bytes(b"raw", b"\0x")
                                        for k in (2, 19, 20, 41)}), id="final-names-then-late-ones-in-bags"),
    pytest.param(numbered_file(special={17: numbered_cell(17, 48) + rectangle(x=2) + property_literal(b"a", b"b") +
                                        uint(5) + string(b"late")}), id="name-record-after-an-element-with-properties"),
    # Runs handed over out of turn or to the wrong place show as cells renamed, lost or doubled:
    # names met twice in runs far apart, and runs that fail at their first or last record.
    pytest.param(numbered_file(between={k: uint(14) + string(b"C3") + rectangle(x=k) for k in (9, 30, 31)}),
                 id="one-name-defined-in-several-runs"),
    pytest.param(numbered_file(special={16: uint(99) + numbered_cell(16, 48)}), id="run-failing-at-its-first-record"),
    pytest.param(numbered_file(special={20: numbered_cell(20, 48) + uint(99)}), id="run-failing-at-its-last-record"),
]


@pytest.mark.parametrize("data", CELL_RUN_FILES)
def test_cells_parsed_side_by_side_read_as_on_one_thread(folder, data, monkeypatch):
    path = write(folder, data)
    alone = read_everything(folder, path, 1, 40, monkeypatch)
    for threads in (2, 5, 15):
        for run_bytes in (40, 700, 1 << 20):
            assert read_everything(folder, path, threads, run_bytes, monkeypatch) == alone, (threads, run_bytes)
    if alone[0] == "error":
        assert path in alone[1]
    else:
        assert len(alone[0]) >= 30


# A bag keeps every value it was given, in order, when it held one final name before it took
# late names (PROPNAMEs and PROPSTRINGs of the tables at the end) or texts that begin with a NUL.
BAGS_BEFORE_LATE = [
    (property_literal(b"lit", b"x") + property_literal(b"lit", b"y") + property_of_strings(0, 1),
     {"lit": (b"x", b"y"), "name0": b"string1"}),
    (property_literal(b"name0", b"a") + property_of_strings(0, 2), {"name0": (b"a", b"string2")}),
    (property_bytes(b"raw", b"plain") + property_bytes(b"raw", b"\0x"), {"raw": (b"plain", b"\0x")}),
    (property_literal(b"lit", b"x") + property_literal(b"lit", b"z") + uint(29), {"lit": (b"x", b"z", b"z")}),
    (property_literal(b"lit", b"v") + property_literal(b"other", b"w"), {"lit": b"v", "other": b"w"}),
    (property_bytes(b"raw", b"\0y") + property_bytes(b"raw", b"plain"), {"raw": (b"\0y", b"plain")}),
]


@pytest.mark.parametrize("threads, run_bytes", [(1, 40), (4, 40), (4, 700)])
def test_bags_keep_the_final_values_given_before_late_ones(folder, threads, run_bytes, monkeypatch):
    body = b"".join(rectangle(x=k) + bag for k, (bag, _) in enumerate(BAGS_BEFORE_LATE))
    path = write(folder, numbered_file(special={k: body for k in (3, 19, 40)}))
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", str(run_bytes))
    cells = load(path)
    for name in ("C3", "C19", "C40"):
        held = [{key: shape.properties[key] for key in shape.properties.keys()}
                for shape in cells[name].structures[(1, 0)]]
        assert held == [expected for _, expected in BAGS_BEFORE_LATE], name


# Each CELLNAME's properties reach the cell of its own name, whether the table at the end was
# read ahead or record by record, in a CBLOCK or not, before or after the tables of the names
# and strings of its properties, with texts that begin with a NUL or without.
@pytest.mark.parametrize("threads, run_bytes", [(1, 40), (4, 40), (4, 1 << 20)])
@pytest.mark.parametrize("table_offsets, names_in_cblock, tables, kinds", [
    (None, False, "after", True), ("true", False, "after", True), ("true", True, "after", True),
    ("true", True, "around", True), ("true", True, "around", "references"), (None, True, "around", "references")])
def test_name_properties_reach_the_cell_of_their_name(folder, threads, run_bytes, table_offsets, names_in_cblock,
                                                      tables, kinds, monkeypatch):
    starts = []
    path = write(folder, numbered_file(offsets="true", name_properties=kinds, table_offsets=table_offsets,
                                       names_in_cblock=names_in_cblock, tables=tables, starts_out=starts))
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", str(run_bytes))
    cells = load(path)
    assert [cells["C%d" % k].properties.S_CELL_OFFSET for k in range(48)] == starts
    assert [cells["C%d" % k].properties.note for k in range(1, 48, 4)] == [b"n%d" % k for k in range(1, 48, 4)]
    assert [cells["C%d" % k].properties.name1 for k in range(0, 48, 4)] == [b"string%d" % (k % 5)
                                                                            for k in range(0, 48, 4)]
    # The repeat of the last property takes the values of the record before it.
    assert [cells["C%d" % k].properties.note for k in range(2, 48, 4)] == [(b"m", b"m")] * 12
    if kinds == "references":
        assert all("raw" not in cells["C%d" % k].properties for k in range(48))
        assert [cells["C%d" % k].properties.name2 for k in range(1, 48, 6)] == [((b"string3", b"string4"),) * 2] * 8
    else:
        assert [cells["C%d" % k].properties.raw for k in range(1, 48, 6)] == [b"\0late%d" % (k % 3)
                                                                              for k in range(1, 48, 6)]


@pytest.mark.parametrize("threads, run_bytes", [(1, 40), (4, 40), (4, 1 << 20)])
@pytest.mark.parametrize("table_offsets", [None, "true"])
def test_a_name_of_two_cell_offsets_fails_the_read(folder, threads, run_bytes, table_offsets, monkeypatch):
    path = write(folder, numbered_file(offsets="true", name_properties="duplicate", table_offsets=table_offsets))
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", str(run_bytes))
    with pytest.raises(RuntimeError, match="END record 2 at byte .*: CELLNAME has duplicate S_CELL_OFFSET"):
        load(path)


# A CELLNAME's properties join every cell of its name, each beside the cell's own.
@pytest.mark.parametrize("threads, run_bytes", [(1, 40), (4, 40), (4, 1 << 20)])
def test_name_properties_join_every_cell_of_the_name(folder, threads, run_bytes, monkeypatch):
    again = (20, 31, 44)
    special = {k: numbered_cell(k, 48) + cell_by_number(9) + property_literal(b"again", b"%d" % k) + rectangle()
               for k in again}
    path = write(folder, numbered_file(offsets="true", special=special, table_offsets="true"))
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", str(run_bytes))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cells = load(path)
    named = ["C9"] + ["C9_DUPLICATE_%d" % n for n in (1, 2, 3)]
    offsets = {cells[name].properties.S_CELL_OFFSET for name in named}
    assert len(offsets) == 1 and offsets != {cells["C8"].properties.S_CELL_OFFSET}
    assert "again" not in cells["C9"].properties
    assert [cells[name].properties.again for name in named[1:]] == [b"%d" % k for k in again]


# Compact imports merge what reads the same once late names are in: placements of one cell by
# number and by name, and property bags whose values become one text.
def row_of(target):
    return (rectangle() + placement(target, 0) + placement(target, 100) + placement(b"C%d" % target, 200) +
            placement(b"C%d" % target, 300) + placement(target, 400))


@pytest.mark.parametrize("data, row_in", [
    pytest.param(numbered_file(special={k: TWO_WAYS for k in (2, 8, 30, 31)}), ("C8", "C47"),
                 id="placed-by-number-and-name"),
    pytest.param(numbered_file(special={k: LATE_BAGS + TWO_WAYS for k in (3, 20, 21, 40)},
                               more_tables=uint(9) + string(b"string1")), None, id="late-names-in-property-bags"),
    pytest.param(numbered_file(cblocks=True, offsets="true"), None, id="cblocks-cell-offsets"),
    # Enough cells for the renames at the end to be spread over threads.
    pytest.param(numbered_file(count=4300, special={k: row_of(4299) for k in range(2, 4300, 97)}), ("C99", "C4299"),
                 id="thousands-of-cells"),
])
def test_compact_reads_of_cells_side_by_side_read_as_on_one_thread(folder, data, row_in, monkeypatch):
    path = write(folder, data)
    alone = read_everything(folder, path, 1, 40, monkeypatch, compact=True)
    assert alone[0] != "error", alone[1]
    assert len(alone[0]) >= 30
    if row_in:
        # The five placements, two of them by name, are one row once the names agree.
        cell, target = row_in
        for threads in (1, 4):
            monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
            cells = load(path, compact=True)
            rows = [(r.component.name, r.columns, r.rows) for r in cells[cell].references]
            assert rows == [(target, 5, 1)], threads
    for threads in (3, 6):
        for run_bytes in (40, 900):
            assert read_everything(folder, path, threads, run_bytes, monkeypatch, compact=True) == alone, (threads,
                                                                                                           run_bytes)


# Thousands of runs of one cell each on many threads, the runs racing the reader for the window
# they may be parsed in. A lost wake-up hangs the read, so each read is a child of its own.
RACE_READ = """
import sys, warnings, quarvane as q
warnings.simplefilter("ignore")
try:
    cells = q.load_layout(sys.argv[1])
    print(len(cells), sorted((name, len(c.references), len(c.structures)) for name, c in cells.items())[:50])
except RuntimeError as error:
    print("error", error)
"""


@pytest.mark.parametrize("data", [
    pytest.param(numbered_file(count=3000), id="good"),
    pytest.param(numbered_file(count=3000, special={2990: rectangle()[:-2] + uint(20)}), id="error-near-the-end"),
    pytest.param(numbered_file(count=3000, between={k: uint(14) + string(b"C7") + rectangle(x=k) for k in range(100, 3000, 97)}),
                 id="one-name-in-many-runs"),
])
def test_many_runs_on_many_threads_read_as_on_one_thread(folder, data):
    path = write(folder, data)
    outcomes = set()
    for threads, run_bytes in [(1, 40), (16, 1), (16, 40), (15, 1), (7, 1), (5, 40), (3, 1), (2, 1)] * 2:
        env = dict(os.environ, _QUARVANE_LAYOUT_THREADS=str(threads), _QUARVANE_LAYOUT_PART_BYTES=str(run_bytes))
        done = subprocess.run([sys.executable, "-c", RACE_READ, path], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        outcomes.add(done.stdout)
    assert len(outcomes) == 1, outcomes
