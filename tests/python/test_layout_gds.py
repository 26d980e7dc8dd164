import os
import re
import struct
import subprocess
import sys
import threading
import time
import warnings

import pytest

import quarvane as q
from gds_bytes import aref, cell, i16, label, library, path, rec, sref, text
from gds_bytes import boundary as _boundary


# Components and loads use one technology of their own, so that no test leaves a default
# technology behind in the configuration.
TECH = q.basic_technology()


def Component(name=""):
    return q.Component(name, technology=TECH)


def load(name, **kwargs):
    kwargs.setdefault("technology", TECH)
    return q.load_layout(name, **kwargs)


def boundary(layer, datatype, *xy, extra=b""):
    return _boundary(layer, *xy, datatype=datatype, extra=extra)


def props(*pairs):
    return b"".join(rec(43, 2, i16(a)) + rec(44, 6, text(v)) for a, v in pairs)


SQUARE = boundary(1, 0, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0)


@pytest.fixture
def gds(tmp_path):
    def make(data, name="t.gds"):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)

    return make


def structures_of(component, layer=(1, 0)):
    return list(component.structures.get(layer, []))


# ---- loading -------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "unrecognized content signature"),
        (b"%", "truncated OASIS magic"),
        (b"%SEMI", "truncated OASIS magic"),
        (b"\x1f\x8b\x08\x00", "gzip input is not supported yet"),
        (b"%SEMI-OASIS\r\n1.0", "expected START as the first record"),
        (b"GDSII", "unrecognized content signature"),
    ],
)
def test_unreadable_content_is_refused(gds, data, message):
    with pytest.raises(RuntimeError, match=message):
        load(gds(data))


def test_missing_file_names_the_file_and_the_reason(tmp_path):
    name = str(tmp_path / "nope.gds")
    with pytest.raises(RuntimeError) as info:
        load(name)
    assert name in str(info.value) and "No such file or directory" in str(info.value)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"compact": 1}, ValueError, "'compact' must be True, False, or 'auto'."),
        ({"compact": None}, ValueError, "'compact' must be True, False, or 'auto'."),
        ({"compact": "yes"}, ValueError, "'compact' must be True, False, or 'auto'."),
        ({"post_load_function": 3}, TypeError, "'post_load_function' must be callable."),
        ({"technology": 3}, TypeError, "Argument 'technology' must be a Technology instance."),
        ({"layers": 3}, TypeError, "Unable to get iterator from argument 'layers'."),
        ({"layers": [object()]}, RuntimeError, "Unable to get layer from 'layers'."),
        ({"cell_names": 3}, TypeError, "Unable to get iterator from argument 'cell_names'."),
        ({"cell_names": [3]}, TypeError, "Items in 'cell_names' must be strings."),
    ],
)
def test_argument_errors(gds, kwargs, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        load(gds(library()), **kwargs)


def test_empty_library(gds):
    name = gds(library())
    assert load(name) == {}
    components, properties = load(name, library_properties=True)
    assert components == {}
    assert isinstance(properties, q.Properties)


def test_elements_become_structures_labels_and_references(gds):
    child = cell("CHILD", SQUARE)
    top = cell(
        "TOP",
        boundary(1, 0, 0, 0, 3000, 0, 1000, 2000, 0, 0, extra=props((5, "five"), (7, "seven"))),
        label(3, "hello", 1500, -2500, anchor=10),
        sref("CHILD", 100000, 0, angle=90.0, reflect=True),
        aref("CHILD", 4, 3, (0, 0), (20000, 0), (0, 9000)),
    )
    components = load(gds(library(child, top)))
    assert set(components) == {"TOP", "CHILD"}
    top = components["TOP"]
    (polygon,) = structures_of(top)
    assert isinstance(polygon, q.Polygon)
    assert (polygon.x_min, polygon.y_min, polygon.x_max, polygon.y_max) == (0, 0, 3, 2)
    assert sorted(polygon.properties.S_GDS_PROPERTY) == [(5, b"five\0"), (7, b"seven\0")]
    (text_label,) = top.labels[(3, 0)]
    assert text_label.text == "hello" and tuple(text_label.origin) == pytest.approx((1.5, -2.5))
    assert text_label.anchor == "SE"
    references = top.references
    assert len(references) == 2
    single, array = references
    assert single.component is components["CHILD"]
    assert single.rotation == 90 and single.x_reflection
    assert (array.columns, array.rows) == (4, 3)
    assert tuple(array.spacing) == pytest.approx((5, 3))
    (square,) = structures_of(components["CHILD"])
    assert isinstance(square, q.Rectangle)


def test_filters_select_layers_and_cells(gds):
    data = library(
        cell("A", SQUARE, boundary(2, 0, 0, 0, 10, 0, 10, 10, 0, 0)),
        cell("B", sref("A", 0, 0)),
        cell("C", SQUARE),
    )
    name = gds(data)
    only_layer_2 = load(name, layers=[(2, 0)])
    assert list(only_layer_2["A"].structures) == [(2, 0)]
    assert set(load(name, cell_names=["B"])) == {"A", "B"}
    assert set(load(name, cell_names=[], layers=[])) == {"A", "B", "C"}


def padded(s, nuls):
    return s.encode() + b"\0" * nuls


@pytest.mark.parametrize("nuls", [2, 4])
def test_strings_padded_with_nuls_read_without_them_and_write_back(gds, tmp_path, nuls):
    # Some writers pad even-length names with two NULs ("BB\0\0"): the padding is not part of the name.
    child = rec(5, 2, b"\0" * 24) + rec(6, 6, padded("BB", nuls)) + SQUARE + rec(7, 0)
    element = (rec(12, 0) + rec(13, 2, i16(3)) + rec(22, 2, i16(0)) + rec(16, 3, struct.pack(">2i", 0, 0)) +
               rec(25, 6, padded("hi", nuls)) + rec(17, 0))
    reference = rec(10, 0) + rec(18, 6, padded("BB", nuls)) + rec(16, 3, struct.pack(">2i", 0, 0)) + rec(17, 0)
    prop = rec(43, 2, i16(9)) + rec(44, 6, padded("vv", nuls))
    shape = boundary(1, 0, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0, extra=prop)
    top = rec(5, 2, b"\0" * 24) + rec(6, 6, padded("TOPX", nuls)) + element + reference + shape + rec(7, 0)
    components = load(gds(library(child, top)))
    assert set(components) == {"BB", "TOPX"}
    (reference,) = components["TOPX"].references
    assert reference.component is components["BB"]
    (text_label,) = components["TOPX"].labels[(3, 0)]
    assert text_label.text == "hi"
    (polygon,) = structures_of(components["TOPX"])
    assert list(polygon.properties.S_GDS_PROPERTY) == [9, b"vv\0"]
    for suffix in ("oas", "gds"):
        out = str(tmp_path / ("back." + suffix))
        q.write_layout(out, *components.values())
        assert set(load(out)) == {"BB", "TOPX"}


def test_duplicate_names_and_missing_cells(gds):
    data = library(cell("A", SQUARE), cell("A", SQUARE), cell("T", sref("A", 0, 0), sref("MISSING", 0, 0)))
    with pytest.warns(RuntimeWarning, match="cell 'MISSING' missing in layout"):
        components = load(gds(data))
    assert set(components) == {"A", "A_DUPLICATE_1", "T"}
    (reference,) = components["T"].references
    assert reference.component is components["A"]


def test_reference_cycles_are_broken_and_reported(gds):
    data = library(cell("A", sref("B", 0, 0)), cell("B", sref("A", 0, 0), SQUARE))
    with pytest.warns(RuntimeWarning, match="reference cycle detected") as record:
        components = load(gds(data))
    assert "removed" in str(record[0].message)
    counts = sorted(len(c.references) for c in components.values())
    assert counts == [0, 1]


def test_warnings_become_errors_under_the_warning_filter(gds):
    data = library(cell("T", sref("MISSING", 0, 0)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            load(gds(data))


def test_post_load_function_sees_every_component_in_place(gds):
    seen = []

    def visit(component):
        seen.append(component.name)
        component.name = component.name + "_seen"

    components = load(gds(library(cell("A", SQUARE), cell("B", sref("A", 0, 0)))),
                               post_load_function=visit)
    assert sorted(seen) == ["A", "B"]
    assert sorted(c.name for c in components.values()) == ["A_seen", "B_seen"]

    def boom(component):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        load(gds(library(cell("A", SQUARE))), post_load_function=boom)


def test_reading_releases_the_interpreter_lock(gds):
    squares = b"".join(boundary(1, 0, i, 0, i + 10, 0, i + 10, 10, i, 10, i, 0) for i in range(0, 2000000, 20))
    name = gds(library(cell("BIG", squares)))
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    worker = threading.Thread(target=spin)
    worker.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        load(name)
        end = time.perf_counter()
    finally:
        stop.set()
        worker.join()
    assert any(start < t < end for t in ticks)


def test_truncated_and_flipped_files_raise_runtime_errors(gds):
    data = library(cell("C", SQUARE), cell("T", aref("C", 2, 2, (0, 0), (2000, 0), (0, 2000)), label(1, "x", 0, 0)))
    for cut in range(len(data)):
        with pytest.raises(RuntimeError):
            load(gds(data[:cut]))
    for i in range(0, len(data), 3):
        flipped = bytearray(data)
        flipped[i] ^= 0x40
        try:
            load(gds(bytes(flipped)))
        except RuntimeError:
            pass
        except RuntimeWarning:
            pass


def test_huge_arrays_are_bounded(gds):
    child = cell("C", SQUARE)
    straight = cell("S", aref("C", 65535, 65535, (0, 0), (65535000, 0), (0, 65535000)))
    assert load(gds(library(child, straight)))["S"].references[0].columns == 65535
    tilted = cell("T", aref("C", 65535, 65535, (0, 0), (65535000, 0), (0, 65535000), angle=30.0))
    with pytest.raises(RuntimeError, match="layout expanded instance count exceeds configured bound"):
        load(gds(library(child, tilted)))


@pytest.mark.parametrize("compact", [False, True])
def test_a_crossing_sliver_near_a_small_circle_stays_a_polygon(gds, compact):
    # Five vertices within the tolerance of one circle, edges short enough, but the ring crosses
    # itself; a regular pentagon of the same size is still taken for a circle.
    sliver = boundary(1, 0, 4, -1, 6, -1, 2, -4, 9, 5, 7, 11, 4, -1)
    pentagon = boundary(2, 0, 9, 0, 3, 9, -7, 5, -7, -5, 3, -9, 9, 0)
    structures = load(gds(library(cell("C", sliver, pentagon))), compact=compact)["C"].structures
    (kept,) = structures[(1, 0)]
    assert isinstance(kept, q.Polygon) and len(kept.vertices) == 5
    (circle,) = structures[(2, 0)]
    assert isinstance(circle, q.Circle)


# Runs one load in a child process whose address space is capped, and prints how it ended.
CAPPED_LOAD = """
import resource, sys
import quarvane as q
limit = int(sys.argv[2]) << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    q.load_layout(sys.argv[1], technology=q.basic_technology())
    print("loaded")
except Exception as e:
    print((type(e).__name__ + " " + str(e)).strip())
print("alive")
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer needs its own address space")
@pytest.mark.parametrize("arrays, limit_mib, outcome", [
    # Memory runs out while 4 Mi tilted instances are expanded: the unwinding frees everything,
    # and the error names the array and how far its expansion got.
    (1, 600, r"MemoryError {}: AREF record at byte {} in element conversion: out of memory after [\d,]+ references"),
    # The whole-file budget refuses the second array before 2 GiB are spent.
    (65, 2048, r"RuntimeError {}: AREF record at byte {} in element conversion: "
               r"layout expanded instance count exceeds configured bound"),
])
def test_expansion_out_of_memory_raises_and_the_interpreter_lives(gds, arrays, limit_mib, outcome):
    child = cell("C", SQUARE)
    tilted = aref("C", 2048, 2048, (0, 0), (2048000, 0), (0, 2048000), angle=45.0)
    data = library(child, cell("T", tilted * arrays))
    name = gds(data)
    result = subprocess.run([sys.executable, "-c", CAPPED_LOAD, name, str(limit_mib)], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    first = data.index(tilted)
    # The first array runs out of memory; the budget refuses the second.
    where = first if arrays == 1 else first + len(tilted)
    message, alive = result.stdout.splitlines()
    assert re.fullmatch(outcome.format(re.escape(name), where), message) and alive == "alive", message


def test_compact_mode_gives_the_same_content(gds):
    # More translated copies than the builder keeps in memory: the origins spill to a file.
    squares = b"".join(boundary(1, 0, i, 0, i + 10, 0, i + 10, 10, i, 10, i, 0) for i in range(0, 1400000, 20))
    refs = b"".join(sref("C", 0, 40 * i) for i in range(100))
    name = gds(library(cell("C", squares), cell("T", refs)))
    direct = load(name, compact=False)
    compacted = load(name, compact=True, temp_dir=os.path.dirname(name))
    assert len(structures_of(direct["C"])) == 70000 and len(direct["T"].references) == 100
    # Compaction, also from the spill file, turns the evenly spaced copies into arrays: one of a
    # synthetic cell holding the square, one of the placements.
    (squares,) = compacted["C"].references
    assert (squares.columns, squares.rows) == (70000, 1) and structures_of(squares.component) == [
        s for s in structures_of(direct["C"]) if s.x_min == 0]
    (placements,) = compacted["T"].references
    assert (placements.columns, placements.rows) == (1, 100)
    assert not [f for f in os.listdir(os.path.dirname(name)) if f.startswith("quarvane_")]
    with pytest.raises(RuntimeError, match="Unable to create compact-layout spill file: No such file or directory"):
        load(name, compact=True, temp_dir=os.path.join(os.path.dirname(name), "missing"))


def test_paths_pass_through_with_their_ends_and_widths(gds, tmp_path):
    paths = cell(
        "P",
        path(2, 500, 0, 0, 0, 10000, 0),
        path(2, 500, 1, 0, 2000, 10000, 2000),
        path(2, 500, 2, 0, 4000, 10000, 4000),
        path(2, 500, 4, 0, 6000, 10000, 6000, ext=(100, 200)),
        path(2, -500, 0, 0, 8000, 10000, 8000),
    )
    components = load(gds(library(paths)))
    out = str(tmp_path / "paths_out.gds")
    q.write_layout(out, *components.values(), paths_to_polygons=False)
    data = open(out, "rb").read()
    found = []
    i = 0
    current = {}
    while i < len(data):
        length, rtype, _ = struct.unpack(">HBB", data[i:i + 4])
        payload = data[i + 4:i + length]
        if rtype == 33:
            current["type"] = struct.unpack(">H", payload)[0]
        elif rtype == 15:
            current["width"] = struct.unpack(">i", payload)[0]
        elif rtype in (48, 49):
            current[rtype] = struct.unpack(">i", payload)[0]
        elif rtype == 17 and current:
            found.append(current)
            current = {}
        if rtype == 4:
            break
        i += length
    assert found == [
        {"type": 0, "width": 500},
        {"type": 1, "width": 500},
        {"type": 2, "width": 500},
        {"type": 4, "width": 500, 48: 100, 49: 200},
        {"type": 0, "width": -500},
    ]
