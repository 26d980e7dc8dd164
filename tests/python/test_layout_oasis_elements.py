"""One large OASIS cell read on several threads: its shapes are prepared on the pool while the
records after them are decoded, and the read gives what one thread gives (components, warnings,
the first error and the record it names) wherever a refused shape or a damaged record stands."""
import warnings

import pytest

import quarvane as q

from test_oasis import (GRID, START, cblock, circle, end_record, folder, gdelta, load, placement, property_literal,
                        read_everything, rectangle, sint, string, triangle, uint, write)

assert folder  # the temporary folder fixture, shared with the other OASIS tests

COUNT = 13000
# A half-width this large leaves the coordinate range once the file's unit is scaled: the sink
# refuses the path only when it converts it, after the record was decoded.
HUGE = 1 << 60


def repeated_rectangle(x):
    return uint(20) + bytes([0x7F]) + uint(1) + uint(0) + uint(7) + uint(9) + sint(x) + sint(3) + GRID


def octagon(x):
    """Type 4 list of seven general deltas (eight vertices)."""
    steps = [(20, 0), (10, 10), (0, 20), (-10, 10), (-20, 0), (-10, -10), (0, -20)]
    deltas = b"".join(uint((abs(dx) << 2) | (2 if dx < 0 else 0) | 1) + sint(dy) for dx, dy in steps)
    return uint(21) + bytes([0x3B]) + uint(2) + uint(1) + uint(4) + uint(len(steps)) + deltas + sint(x) + sint(50)


def manhattan(x):
    """Type 0 list: alternating horizontal and vertical edges, the closing point implied."""
    return uint(21) + bytes([0x3B]) + uint(2) + uint(2) + uint(0) + uint(4) + sint(30) + sint(10) + sint(-10) + \
        sint(10) + sint(x) + sint(-40)


def path(x, half=3, scheme=10):
    # Scheme 10: both ends extended by the half-width.
    return (uint(22) + bytes([0xFB]) + uint(4) + uint(0) + uint(half) + uint(scheme) + uint(4) + uint(2) +
            uint((40 << 2) | 1) + sint(4) + uint((7 << 2) | 1) + sint(30) + sint(x) + sint(-9))


def text(x, repeat=b""):
    return (uint(19) + bytes([0x5B | (0x04 if repeat else 0)]) + string(b"t%d" % (x % 11)) + uint(5) + uint(1) +
            sint(x) + sint(7) + repeat)


def point_list(kind, closed):
    """A point list of type `kind` (0-5); `closed` gives one that a polygon accepts."""
    body = {
        0: [sint(30), sint(10), sint(-10), sint(10)],
        1: [sint(10), sint(30), sint(10), sint(-10)],
        2: [uint((20 << 2) | 0), uint((20 << 2) | 1), uint((20 << 2) | 2)],
        3: [uint((20 << 3) | 0), uint((10 << 3) | 4), uint((10 << 3) | 5)],
        4: [gdelta(40, 0), gdelta(-5, 8), gdelta(-20, 3)],
        5: [gdelta(10, 0), gdelta(-5, 8), gdelta(-3, -1)],
    }[kind]
    if not closed and kind <= 1:
        body = body[:3]
    return uint(kind) + uint(len(body)) + b"".join(body)


def listed_polygon(kind, x, repeat=b""):
    return (uint(21) + bytes([0x3B | (0x04 if repeat else 0)]) + uint(3) + uint(kind) + point_list(kind, True) +
            sint(x) + sint(kind) + repeat)


def listed_path(kind, x, repeat=b""):
    return (uint(22) + bytes([0xFB | (0x04 if repeat else 0)]) + uint(5) + uint(kind) + uint(2) + uint(5) +
            point_list(kind, False) + sint(x) + sint(-kind) + repeat)


def reused_polygon(x, repeat=b""):
    """A polygon of the last polygon's point list."""
    return uint(21) + bytes([0x18 | (0x04 if repeat else 0)]) + sint(x) + sint(60) + repeat


def reused_path(x, repeat=b""):
    return uint(22) + bytes([0x18 | (0x04 if repeat else 0)]) + sint(x) + sint(-60) + repeat


REPEAT = uint(1) + uint(1) + uint(0) + uint(30) + uint(40)


def circle_on(layer, radius, x, repeat=b"", extra=b""):
    return (uint(27) + bytes([0x3B | (0x04 if repeat else 0)]) + uint(layer) + uint(0) + uint(radius) + sint(x) +
            sint(0) + repeat + extra)


def reused_circle(x, repeat=b""):
    """A circle of the last circle's layer, datatype and radius."""
    return uint(27) + bytes([0x18 | (0x04 if repeat else 0)]) + sint(x) + sint(3) + repeat


# Radii the sink refuses once the record was decoded: one past the signed range, one that leaves
# the coordinate range once scaled, and none at all.
REFUSED_RADII = {"past-signed": 1 << 63, "scaled-out": 1 << 61, "zero": 0}
LIMIT = 1 << 63
# Deltas that leave the coordinate range while the list is summed, and a list that is whole but
# leaves it once moved to its record's position.
OVERFLOWING = uint(4) + uint(3) + gdelta(1 << 62, 0) * 3
OVERFLOW = uint(21) + bytes([0x3B]) + uint(3) + uint(0) + OVERFLOWING + sint(0) + sint(0)
OVERFLOW_PATH = uint(22) + bytes([0xFB]) + uint(5) + uint(0) + uint(2) + uint(5) + OVERFLOWING + sint(0) + sint(0)
MOVED_OUT = uint(21) + bytes([0x3B]) + uint(3) + uint(0) + point_list(4, True) + sint(LIMIT - 20) + sint(0)
# A repetition of a reserved type after a failing list: the list's error comes first.
OVERFLOW_BAD_REPEAT = uint(21) + bytes([0x3F]) + uint(3) + uint(0) + OVERFLOWING + sint(0) + sint(0) + uint(12)
# Seven deltas announced, three given: in a CBLOCK's last record the list runs past the block.
CUT = uint(21) + bytes([0x3B]) + uint(3) + uint(0) + uint(4) + uint(7) + gdelta(4, 0) * 3
# A count far past the bytes that follow: the list swallows the records after it.
SWALLOWING = uint(21) + bytes([0x3B]) + uint(3) + uint(0) + uint(4) + uint(5000) + gdelta(4, 0) * 3 + sint(0) + \
    sint(0)

DAMAGED = uint(40)
REFUSED = {"shape": rectangle(w=0), "path": path(0, half=HUGE)}


def named_property(attribute, reference):
    """Two values, an integer and a PROPSTRING reference, under the PROPNAME of reference 0."""
    return uint(28) + bytes([0x26]) + uint(0) + uint(8) + uint(attribute) + uint(13) + uint(reference)


def propstrings(first, last):
    return b"".join(uint(10) + string(b"net%d" % r) + uint(r) for r in range(first, last))


# PROPNAME 0 and the first PROPSTRING references before the cell; the rest come after it, so
# that the elements name some strings the table has not defined yet.
NAMED_BEFORE = uint(7) + string(b"S_GDS_PROPERTY") + propstrings(0, 40)
NAMED_AFTER = propstrings(40, 60)


def element(k, lists=False, named=False):
    """Element k of the cell: mostly shapes the pool prepares, with properties after some of them,
    and now and then one that the reader delivers itself (repeated, circles, texts). With `lists`,
    polygons and paths of every point-list type, some of them followed by one that reuses the list.
    With `named`, most elements are followed by properties by reference, some repeated, some
    changing from one element to the next."""
    x = 10 * k
    others = {5: repeated_rectangle, 11: lambda x: circle(4 + k % 5, x), 17: text, 19: lambda x: triangle(x, GRID)}
    if lists and k % 31 < 12:
        kind = k % 6
        out = [listed_polygon, listed_path][k % 31 // 6](kind, x)
        if k % 31 == 3:
            out = listed_polygon(kind, x, REPEAT)
        elif k % 31 == 4:
            out += reused_polygon(x + 3)
        elif k % 31 == 10:
            out += reused_path(x + 3, REPEAT)
    elif k % 23 in others:
        out = others[k % 23](x)
    else:
        out = [rectangle(w=5 + k % 13, h=6 + k % 7, x=x, y=k % 17), octagon(x), manhattan(x), path(x),
               triangle(x)][k % 5]
    if named and k % 4 != 3:
        out += named_property(k % 3, (k // 2) % 60)
        if k % 5 == 0:
            out += uint(29)
    elif k % 7 == 0:
        out += property_literal(b"n", b"v%d" % (k % 9))
    if k % 49 == 0:
        out += uint(29)
    return out


def big_cell(count=COUNT, faults=None, blocks=(), lists=False, warned=False, named=False):
    """START, one cell of `count` elements, a LAYERNAME record (a warning) and END. `faults` maps
    an element number to the bytes that stand in for it, and the result says how an error at each
    names its place; elements in the ranges of `blocks` are wrapped in CBLOCKs of 500 elements.
    `warned` puts a second LAYERNAME record before the cell; `named` gives the elements
    properties by reference, with PROPNAME and PROPSTRING records before and after the cell."""
    faults = faults or {}
    data = bytearray(START)
    if named:
        data += NAMED_BEFORE
    if warned:
        data += uint(11) + string(b"early") + uint(0) + uint(0)
    data += uint(14) + string(b"BIG")
    at = {}
    k = 0
    while k < count:
        if any(first <= k < last for first, last in blocks):
            body = bytearray()
            for j in range(k, min(k + 500, count)):
                at[j] = "(CBLOCK at byte %d, decompressed byte %d): " % (len(data), len(body))
                body += faults.get(j, element(j, lists, named))
            data += cblock(bytes(body))
            k += 500
            continue
        if k == count // 2:
            # A placement in the middle: the queue empties before the reader hands it on.
            data += placement(b"NOWHERE", 5) + uint(16)
        at[k] = " at byte %d: " % len(data)
        data += faults.get(k, element(k, lists, named))
        k += 1
    if named:
        data += NAMED_AFTER
    data += uint(11) + string(b"metal") + uint(0) + uint(0)
    return bytes(data + end_record()), at


def expected_structures(count):
    copies = {5: 6, 17: 0, 19: 6}
    return sum(copies.get(k % 23, 1) for k in range(count))


CASES = [
    pytest.param(COUNT, {}, (), None, id="good"),
    pytest.param(COUNT, {}, ((2000, 6000), (9000, 9500)), None, id="good-with-cblocks"),
    pytest.param(COUNT, {11000: REFUSED["shape"], 12500: DAMAGED}, (), 11000, id="refused-shape-before-damage"),
    pytest.param(COUNT, {9000: REFUSED["path"]}, (), 9000, id="refused-path-late"),
    pytest.param(COUNT, {2000: REFUSED["path"], 3000: REFUSED["shape"]}, (), 2000, id="first-of-two-refusals"),
    # The shape before a damaged record is never closed: the damage is the error.
    pytest.param(COUNT, {8000: REFUSED["shape"], 8001: DAMAGED}, (), 8001, id="damage-right-after-refusal"),
    pytest.param(COUNT, {COUNT // 2 - 1: REFUSED["shape"]}, (), COUNT // 2 - 1, id="refused-before-placement"),
    pytest.param(COUNT, {COUNT - 1: REFUSED["shape"]}, (), COUNT - 1, id="refused-last-before-end"),
    pytest.param(COUNT, {12000: DAMAGED}, (), 12000, id="damage-late"),
    pytest.param(COUNT, {7321: REFUSED["shape"]}, ((7000, 7500),), None, id="refused-inside-a-cblock"),
    # A cell too small to wake the pool: its shapes are prepared on the reader's thread.
    pytest.param(60, {33: REFUSED["shape"], 40: DAMAGED}, (), 33, id="refused-in-a-small-cell"),
    pytest.param(60, {40: DAMAGED}, (), 40, id="damage-in-a-small-cell"),
]


@pytest.mark.parametrize("count,faults,blocks,fault_at", CASES)
def test_one_large_cell_reads_on_threads_as_on_one(folder, monkeypatch, count, faults, blocks, fault_at):
    data, at = big_cell(count, faults, blocks)
    name = write(folder, data)
    alone = read_everything(folder, name, 1, 300, monkeypatch)
    for threads in (2, 8):
        for window in (300, 1 << 20):
            assert read_everything(folder, name, threads, window, monkeypatch) == alone, (threads, window)
    if not faults:
        assert alone[0] == ["BIG"]
        assert "LAYERNAME metadata was ignored" in " ".join(alone[2])
    else:
        assert alone[0] == "error"
        if fault_at is not None:
            assert at[fault_at] in alone[1]
        else:
            assert "CBLOCK at byte" in alone[1]


BLOCKED = ((0, 13000),)
# (faults, blocks, element whose record the error names, a text the error holds): the shapes'
# point lists are framed by the reader and decoded on the pool inside CBLOCKs, and decoded by
# the reader itself outside them.
LIST_CASES = [
    pytest.param({}, BLOCKED, None, None, id="every-list-type-in-cblocks"),
    pytest.param({}, ((2000, 6000),), None, None, id="every-list-type-in-and-out"),
    pytest.param({7200: OVERFLOW}, BLOCKED, 7200, "coordinate overflow", id="overflow-in-a-cblock"),
    pytest.param({7200: OVERFLOW}, (), 7200, "coordinate overflow", id="overflow-outside"),
    pytest.param({5100: OVERFLOW_PATH, 9000: DAMAGED}, BLOCKED, 5100, "coordinate overflow", id="path-overflow"),
    pytest.param({4100: MOVED_OUT}, BLOCKED, 4100, "translated x", id="list-moved-out-of-range"),
    pytest.param({4100: MOVED_OUT, 4101: reused_polygon(0)}, BLOCKED, 4100, "translated x",
                 id="moved-out-then-reused-in-range"),
    # The list fails where it is read; the records after it reuse it (queued, repeated) or are
    # damaged, and none of them may speak first.
    pytest.param({6000: OVERFLOW, 6001: reused_polygon(5)}, BLOCKED, 6000, "coordinate overflow",
                 id="failing-list-reused"),
    pytest.param({6000: OVERFLOW, 6001: reused_polygon(5, REPEAT)}, BLOCKED, 6000, "coordinate overflow",
                 id="failing-list-reused-with-a-repetition"),
    pytest.param({6000: OVERFLOW, 6001: DAMAGED}, BLOCKED, 6000, "coordinate overflow",
                 id="failing-list-then-damage"),
    pytest.param({6000: OVERFLOW, 6001: rectangle(w=0)}, BLOCKED, 6000, "coordinate overflow",
                 id="failing-list-then-refused-shape"),
    # The refused shape would join the sink only once the record after it was read: the list fails
    # first, on one thread as on many.
    pytest.param({6000: rectangle(w=0), 6001: OVERFLOW}, BLOCKED, 6001, "coordinate overflow",
                 id="refused-shape-then-failing-list"),
    pytest.param({6499: rectangle(w=0), 6500: OVERFLOW}, BLOCKED, 6500, "coordinate overflow",
                 id="refused-shape-then-failing-list-across-cblocks"),
    pytest.param({6000: rectangle(w=0), 6001: OVERFLOW, 6002: DAMAGED}, BLOCKED, 6001, "coordinate overflow",
                 id="refused-shape-failing-list-damage"),
    pytest.param({6000: OVERFLOW_BAD_REPEAT}, BLOCKED, 6000, "coordinate overflow",
                 id="failing-list-before-a-bad-repetition"),
    pytest.param({7499: CUT}, BLOCKED, 7499, None, id="list-cut-short-by-its-cblock"),
    pytest.param({7400: SWALLOWING}, BLOCKED, None, None, id="count-past-the-bytes-left"),
    pytest.param({12999: OVERFLOW}, BLOCKED, 12999, "coordinate overflow", id="failing-list-last"),
    # Outside CBLOCKs the lists are framed within the block of the file the reader holds, and a
    # list that runs past that block is read by the reader itself.
    pytest.param({5100: OVERFLOW_PATH, 9000: DAMAGED}, (), 5100, "coordinate overflow", id="path-overflow-outside"),
    pytest.param({6000: OVERFLOW, 6001: reused_polygon(5)}, (), 6000, "coordinate overflow",
                 id="failing-list-reused-outside"),
    pytest.param({6000: rectangle(w=0), 6001: OVERFLOW}, (), 6001, "coordinate overflow",
                 id="refused-shape-then-failing-list-outside"),
    pytest.param({4100: MOVED_OUT}, (), 4100, "translated x", id="list-moved-out-of-range-outside"),
    pytest.param({7400: SWALLOWING}, (), None, None, id="count-past-the-bytes-left-outside"),
    pytest.param({12999: OVERFLOW}, (), 12999, "coordinate overflow", id="failing-list-last-outside"),
]


@pytest.mark.parametrize("warned", [False, True], ids=["", "after-a-warning"])
@pytest.mark.parametrize("faults,blocks,fault_at,text", LIST_CASES)
def test_point_lists_decoded_on_the_pool_read_as_on_one_thread(folder, monkeypatch, faults, blocks, fault_at, text,
                                                                warned):
    data, at = big_cell(COUNT, faults, blocks, lists=True, warned=warned)
    name = write(folder, data)
    alone = read_everything(folder, name, 1, 300, monkeypatch)
    for threads in (2, 8):
        assert read_everything(folder, name, threads, 1 << 20, monkeypatch) == alone, threads
    if not faults:
        assert alone[0] == ["BIG"]
        assert "LAYERNAME metadata was ignored" in " ".join(alone[2])
        return
    assert alone[0] == "error"
    if fault_at is not None:
        assert at[fault_at] in alone[1]
    if text is not None:
        assert text in alone[1]


@pytest.mark.parametrize("threads", [1, 8])
def test_every_shape_of_a_large_cell_arrives_once(folder, monkeypatch, threads):
    data, _ = big_cell()
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", "300")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cell = load(write(folder, data), compact=False)["BIG"]
    assert any("'NOWHERE' missing in layout" in str(w.message) for w in caught)
    assert sum(len(shapes) for shapes in cell.structures.values()) == expected_structures(COUNT)
    assert sum(len(labels) for labels in cell.labels.values()) == sum(k % 23 == 17 for k in range(COUNT))
    # Properties stay with the shape they follow.
    tagged = [s for shapes in cell.structures.values() for s in shapes if "n" in s.properties]
    copies = {5: 6, 17: 0, 19: 6}
    assert len(tagged) == sum(copies.get(k % 23, 1) for k in range(0, COUNT, 7))


# Batches of the queue hold 2048 elements (75 in windows of 300 bytes) in tasks of 64: before the
# placement in the middle, element k is the queue's k-th; after it, the batches start afresh.
AFTER_PLACEMENT = COUNT // 2 + 2048
# (stand-ins, blocks, element whose record the error names or None for a good read): shapes the
# pool puts into drafts of the cell, around the one that fails, at every edge of a batch or task.
DRAFT_CASES = [
    pytest.param({}, (), None, id="good"),
    pytest.param({}, ((3596, 4596), (6000, 6500), (6500, 7000)), None, id="cell-split-over-cblocks"),
    pytest.param({4096: REFUSED["shape"]}, (), 4096, id="refused-first-of-a-batch"),
    pytest.param({4095: REFUSED["path"]}, (), 4095, id="refused-last-of-a-batch"),
    pytest.param({4127: REFUSED["shape"]}, (), 4127, id="refused-mid-batch"),
    pytest.param({4159: REFUSED["shape"], 4160: REFUSED["path"]}, (), 4159, id="refused-at-a-task-edge"),
    pytest.param({4160: REFUSED["path"], 4200: DAMAGED}, (), 4160, id="refused-first-of-a-task"),
    pytest.param({2047: DAMAGED, 2048: REFUSED["shape"]}, (), 2047, id="damage-across-a-batch-edge"),
    pytest.param({2047: REFUSED["shape"], 2048: REFUSED["path"]}, (), 2047, id="refused-across-a-batch-edge"),
    pytest.param({AFTER_PLACEMENT: REFUSED["shape"]}, (), AFTER_PLACEMENT, id="refused-first-after-placement"),
    pytest.param({4096: REFUSED["shape"]}, ((3596, 4596),), None, id="refused-where-cblocks-meet"),
    pytest.param({4095: REFUSED["shape"], 4096: OVERFLOW}, ((3596, 4596),), 4096,
                 id="refused-then-failing-list-where-cblocks-meet"),
    # The list of the record before a batch's edge is reused right after it, with a repetition.
    pytest.param({4095: listed_polygon(4, 7), 4096: reused_polygon(9), 4097: reused_polygon(11, REPEAT),
                  4098: text(3) + uint(29), 4099: text(5, GRID)}, (), None, id="modal-list-reused-across-a-batch-edge"),
    pytest.param({k: text(k, GRID if k % 2 else b"") for k in range(4090, 4170)}, (), None, id="texts-repeated-or-not"),
    # Circles between drafted shapes of their own layer and of others: each layer keeps its order.
    pytest.param({k: circle_on(1 if k % 2 else 4, 3 + k % 4, 10 * k) for k in range(4090, 4300, 3)}, (), None,
                 id="circles-between-drafted-shapes"),
    pytest.param({k: circle_on(k % 2, 3, 10 * k) for k in range(4090, 4300, 2)}, ((3596, 4596),), None,
                 id="circles-on-other-layers"),
    pytest.param({4101: circle_on(1, 0, 10), 4102: rectangle(x=3)}, (), 4101, id="refused-circle-between-drafted"),
    pytest.param({4095: listed_path(5, 7), 4096: reused_path(9), 4097: REFUSED["path"]}, ((3596, 4596),), None,
                 id="modal-path-reused-then-refused"),
    # Circles drafted between paths of their own layer (4) and of another (1), repeated or not,
    # with properties or not; the modal radius reused across a batch's edge.
    pytest.param({k: circle_on(4 if k % 3 else 1, 3 + k % 5, 10 * k) for k in range(3990, 4210, 2)}, (), None,
                 id="circles-among-paths"),
    pytest.param({k: circle_on(4 if k % 2 else 1, 4, 10 * k, GRID if k % 3 == 0 else b"") for k in range(4080, 4180)},
                 ((3596, 4596),), None, id="circles-repeated-or-not"),
    pytest.param({k: circle_on(k % 2 * 3 + 1, 5, 10 * k, extra=property_literal(b"n", b"c%d" % (k % 3)) +
                               (uint(29) if k % 4 == 0 else b"")) for k in range(4070, 4130)}, (), None,
                 id="circles-with-properties"),
    pytest.param({4093: circle_on(4, 6, 7), 4094: reused_circle(9), 4095: reused_circle(11),
                  4096: reused_circle(13), 4097: reused_circle(15, GRID), 4098: reused_circle(17)}, (), None,
                 id="modal-radius-reused-across-a-batch-edge"),
    pytest.param({k: circle_on(4, 3, 10 * k) for k in range(1, 4500)}, (), None, id="batches-of-circles"),
    # A circle the sink refuses first, last or in the middle of a batch, among circles or shapes.
    pytest.param({4096: circle_on(4, REFUSED_RADII["past-signed"], 0)}, (), 4096, id="refused-circle-first-of-a-batch"),
    pytest.param({4095: circle_on(1, REFUSED_RADII["scaled-out"], 0)}, (), 4095, id="refused-circle-last-of-a-batch"),
    pytest.param({4127: circle_on(4, REFUSED_RADII["zero"], 3)}, (), 4127, id="refused-circle-mid-batch"),
    pytest.param({k: circle_on(4, REFUSED_RADII["scaled-out"] if k == 4121 else 3, 10 * k) for k in range(4100, 4140)},
                 ((3596, 4596),), 4121,
                 id="refused-circle-among-circles"),
    pytest.param({4121: circle_on(4, REFUSED_RADII["zero"], 0, GRID)}, (), 4121, id="refused-repeated-circle"),
    pytest.param({4121: circle_on(4, 7, 0), 4122: reused_circle(5, GRID), 4123: circle_on(1, 0, 9)}, (), 4123,
                 id="refused-circle-after-a-repeated-one"),
    pytest.param({6000: circle_on(4, 0, 0), 6001: OVERFLOW}, ((5500, 6500),), 6001,
                 id="refused-circle-then-failing-list"),
    pytest.param({6000: circle_on(4, 0, 0), 6001: DAMAGED}, (), 6001, id="refused-circle-then-damage"),
]


def layer_lists(path, threads, window, monkeypatch):
    """Each layer's shapes and labels in the order the cell holds them (a written file need not
    keep it), or None for a read that fails."""
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", str(window))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            cell = load(path, compact=False)["BIG"]
        except RuntimeError:
            return None
    shapes = {layer: [str(s) for s in items] for layer, items in cell.structures.items()}
    labels = {layer: [(label.text, tuple(label.origin)) for label in items] for layer, items in cell.labels.items()}
    return shapes, labels


@pytest.mark.parametrize("named", [False, True], ids=["", "named-properties"])
@pytest.mark.parametrize("warned", [False, True], ids=["", "after-a-warning"])
@pytest.mark.parametrize("faults,blocks,fault_at", DRAFT_CASES)
def test_shapes_drafted_on_the_pool_read_as_on_one_thread(folder, monkeypatch, faults, blocks, fault_at, warned,
                                                          named):
    data, at = big_cell(COUNT, faults, blocks, warned=warned, named=named)
    name = write(folder, data)
    alone = read_everything(folder, name, 1, 300, monkeypatch)
    for threads in (2, 8):
        for window in (300, 1 << 20):
            assert read_everything(folder, name, threads, window, monkeypatch) == alone, (threads, window)
    if alone[0] != "error" and not named:
        in_order = layer_lists(name, 1, 300, monkeypatch)
        assert layer_lists(name, 8, 1 << 20, monkeypatch) == in_order
    errors = [k for k, stand_in in faults.items()
              if stand_in in (DAMAGED, OVERFLOW) or stand_in in REFUSED.values() or k == fault_at]
    if not errors:
        assert alone[0] == ["BIG"]
        assert "LAYERNAME metadata was ignored" in " ".join(alone[2])
        return
    assert alone[0] == "error"
    assert at[fault_at if fault_at is not None else min(errors)] in alone[1]


@pytest.mark.parametrize("threads", [1, 8])
def test_drafted_labels_and_named_properties_arrive_with_their_elements(folder, monkeypatch, threads):
    data, _ = big_cell(named=True)
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", str(1 << 20))
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        cell = load(write(folder, data), compact=False)["BIG"]

    def first_named(properties):
        """The first value of the element's named property (one value stands alone), None without one."""
        if "S_GDS_PROPERTY" not in properties:
            return None
        values = properties["S_GDS_PROPERTY"]
        return tuple(values[0] if isinstance(values[0], tuple) else values)

    def named(k):
        return (k % 3, b"net%d" % ((k // 2) % 60)) if k % 4 != 3 else None

    texts = [k for k in range(COUNT) if k % 23 == 17]
    labels = cell.labels[(5, 1)]
    assert [label.text for label in labels] == ["t%d" % (10 * k % 11) for k in texts]
    # Positions are relative after the placement in the middle.
    absolute = [k for k in texts if k < COUNT // 2]
    assert [tuple(round(c * 1000) for c in label.origin) for label in labels[:len(absolute)]] == \
        [(10 * k, 7) for k in absolute]
    assert [first_named(label.properties) for label in labels] == [named(k) for k in texts]
    # Flush paths (every fifth element's kind) of the layer of their own, in file order.
    paths = [k for k in range(COUNT) if k % 23 not in (5, 11, 17, 19) and k % 5 == 3]
    assert [first_named(shape.properties) for shape in cell.structures[(4, 0)]] == [named(k) for k in paths]
