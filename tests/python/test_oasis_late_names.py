"""OASIS cells whose names come only at the end of the file: once the names are in, every cell
holds its own name (the first of a name in file order keeps it, the others are its duplicates),
every placement leads to the cell of its name, and the names' properties reach their cells, on
one thread and on several, whether few cells or most were waiting for their names."""
import os
import tempfile
import warnings

import pytest

import quarvane as q
from test_oasis import GRID, numbered_cell, numbered_file, property_literal, rectangle, string, triangle, uint

TECH = q.basic_technology()
COUNT = 48
# Cells that open by number and so wait for the table at the end; the others open by name.
WAITING = (5, 17, 33)
BY_NAME = [k for k in range(COUNT) if k not in WAITING]


def by_string(name):
    """A cell opened by name, holding one rectangle."""
    return uint(14) + string(name) + rectangle()


# (file, the cell that keeps each doubled name: "numbered" or "by-string").
CASES = [
    pytest.param(numbered_file(by_name=BY_NAME), {}, id="few-waiting"),
    # A waiting cell's name is the name of a later cell: the waiting one came first.
    pytest.param(numbered_file(by_name=BY_NAME, special={40: numbered_cell(40, COUNT) + by_string(b"C17")}),
                 {"C17": "numbered"}, id="few-waiting-one-name-taken-later"),
    # ... and of an earlier one, which keeps it.
    pytest.param(numbered_file(by_name=BY_NAME, special={2: numbered_cell(2, COUNT) + by_string(b"C33")}),
                 {"C33": "by-string"}, id="few-waiting-one-name-taken-earlier"),
    pytest.param(numbered_file(by_name=BY_NAME, special={2: numbered_cell(2, COUNT) + by_string(b"C33"),
                                                         40: numbered_cell(40, COUNT) + by_string(b"C5")}),
                 {"C33": "by-string", "C5": "numbered"}, id="few-waiting-two-names-taken"),
    pytest.param(numbered_file(), {}, id="all-waiting"),
    pytest.param(numbered_file(special={40: numbered_cell(40, COUNT) + by_string(b"C2")}), {"C2": "numbered"},
                 id="all-waiting-one-name-taken"),
    # Every cell but one waits, and that one takes a waiting cell's name before it.
    pytest.param(numbered_file(by_name=(0,), special={0: numbered_cell(0, COUNT) + by_string(b"C9")}),
                 {"C9": "by-string"}, id="all-but-one-waiting-name-taken"),
    pytest.param(numbered_file(by_name=BY_NAME, cblocks=True, names_in_cblock=True, table_offsets="true"), {},
                 id="few-waiting-names-read-ahead"),
]


def summary(path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cells = q.load_layout(path, technology=TECH)
    wrong = [(name, c.name) for name, c in cells.items() if c.name != name]
    stray = [(name, r.component.name) for name, c in cells.items() for r in c.references
             if cells.get(r.component.name) is not r.component]
    return {
        "names": list(cells),
        "wrong": wrong,
        "stray": stray,
        "references": {name: [(r.component.name, tuple(round(v, 6) for v in r.origin)) for r in c.references]
                       for name, c in cells.items()},
        "shapes": {name: sum(len(s) for s in c.structures.values()) for name, c in cells.items()},
        "warnings": sorted(str(w.message) for w in caught),
    }


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory(prefix="quarvane_late_names_") as path:
        yield path


def read_at(path, threads, run_bytes, monkeypatch):
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", str(run_bytes))
    return summary(path)


@pytest.mark.parametrize("data, keeper", CASES)
def test_cells_named_at_the_end_keep_their_names_and_placements(folder, data, keeper, monkeypatch):
    path = os.path.join(folder, "late.oas")
    with open(path, "wb") as f:
        f.write(data)
    alone = read_at(path, 1, 40, monkeypatch)
    expected = {"C%d" % k for k in range(COUNT)} | {name + "_DUPLICATE_1" for name in keeper}
    assert sorted(alone["names"]) == sorted(expected)
    assert alone["wrong"] == [] and alone["stray"] == []
    assert not [w for w in alone["warnings"] if "missing" in w]
    def numbered(k):
        name = "C%d" % k
        return name + "_DUPLICATE_1" if keeper.get(name) == "by-string" else name

    # Cell k places cell k+1 by number first of all: the first cell of that name, in file order.
    for k in range(COUNT - 1):
        assert alone["references"][numbered(k)][0] == ("C%d" % (k + 1), (round(k / 10, 6), 0)), k
    for name, which in keeper.items():
        by_string_cell = name if which == "by-string" else name + "_DUPLICATE_1"
        # The cell opened by name holds one rectangle and places nothing.
        assert alone["shapes"][by_string_cell] == 1 and alone["references"][by_string_cell] == []
        assert alone["shapes"][numbered(int(name[1:]))] > 1
    for threads, run_bytes in [(2, 40), (5, 40), (5, 700), (5, 1 << 20)]:
        assert read_at(path, threads, run_bytes, monkeypatch) == alone, (threads, run_bytes)


# The properties a CELLNAME gives reach the cell of its name, and each cell's and each shape's
# properties are its own (the shapes of one repeated element too): a change to one leaves the
# others as they were.
@pytest.mark.parametrize("threads, run_bytes", [(1, 40), (2, 40), (5, 700)])
@pytest.mark.parametrize("by_name", [(), BY_NAME], ids=["all-waiting", "few-waiting"])
def test_name_properties_are_each_cells_own(folder, threads, run_bytes, by_name, monkeypatch):
    starts = []
    path = os.path.join(folder, "props.oas")
    with open(path, "wb") as f:
        f.write(numbered_file(by_name=by_name, offsets="true", names_in_cblock=True, table_offsets="true",
                              starts_out=starts, special={3: numbered_cell(3, COUNT) + triangle(7, GRID) +
                                                          property_literal(b"tag", b"t")}))
    monkeypatch.setenv("_QUARVANE_LAYOUT_THREADS", str(threads))
    monkeypatch.setenv("_QUARVANE_LAYOUT_PART_BYTES", str(run_bytes))
    cells = q.load_layout(path, technology=TECH)
    assert [cells["C%d" % k].properties.S_CELL_OFFSET for k in range(COUNT)] == starts
    cells["C5"].properties.S_CELL_OFFSET = 1
    cells["C6"].properties.extra = b"x"
    assert [cells["C%d" % k].properties.S_CELL_OFFSET for k in (4, 6, 17)] == [starts[4], starts[6], starts[17]]
    assert all("extra" not in cells["C%d" % k].properties for k in range(COUNT) if k != 6)
    tagged = [s for shapes in cells["C3"].structures.values() for s in shapes if "tag" in s.properties]
    assert len(tagged) == 6
    tagged[0].properties.tag = b"changed"
    assert [s.properties.tag for s in tagged] == [b"changed"] + [b"t"] * 5
    again = q.load_layout(path, technology=TECH)
    assert again["C5"].properties.S_CELL_OFFSET == starts[5] and "extra" not in again["C6"].properties
