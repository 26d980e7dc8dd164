"""Compact imports: exact arrays and shared synthetic cells recovered from repeated copies."""
import os
import subprocess
import sys
import tempfile

import pytest

import quarvane as q

TECH = q.basic_technology()


@pytest.fixture(params=["gds", "oas"])
def layout_file(request):
    with tempfile.TemporaryDirectory(prefix="quarvane_compact_") as folder:
        yield os.path.join(folder, "layout." + request.param)


def load_compact(path):
    return q.load_layout(path, technology=TECH, compact=True)


def placements(origins):
    unit = q.Component("UNIT", technology=TECH)
    unit.add((1, 0), q.Rectangle((0, 0), (1, 1)))
    top = q.Component("TOP", technology=TECH)
    for origin in origins:
        top.add(q.Reference(unit, origin))
    return top


def arrays(references):
    def exact(pair):
        return tuple(round(v, 6) for v in pair)

    return sorted((r.columns, r.rows, exact(r.spacing), exact(r.origin)) for r in references)


PLACEMENT_CASES = [
    pytest.param([(0, 0), (10, 0), (20, 0)], [(1, 1, (0, 0), (0, 0)), (1, 1, (0, 0), (10, 0)), (1, 1, (0, 0), (20, 0))],
                 id="three-stay-single"),
    pytest.param([(0, 0), (10, 0), (20, 0), (30, 0)], [(4, 1, (10, 0), (0, 0))], id="row"),
    pytest.param([(0, 0), (10, 0), (0, 20), (10, 20)], [(2, 2, (10, 20), (0, 0))], id="grid"),
    pytest.param([(0, 0), (0, 10), (0, 20), (0, 30)], [(1, 4, (0, 10), (0, 0))], id="column"),
    pytest.param([(5, 0), (5, 7), (5, 14), (40, 40)],
                 [(1, 1, (0, 0), (5, 0)), (1, 1, (0, 0), (5, 7)), (1, 1, (0, 0), (5, 14)), (1, 1, (0, 0), (40, 40))],
                 id="short-column"),
    pytest.param([(0, 0), (10, 0), (30, 0), (20, 0), (30, 0)], [(1, 1, (0, 0), (30, 0)), (4, 1, (10, 0), (0, 0))],
                 id="repeated-origin"),
]


@pytest.mark.parametrize("origins,expected", PLACEMENT_CASES)
def test_placements_become_exact_arrays(layout_file, origins, expected):
    q.write_layout(layout_file, placements(origins))
    top = load_compact(layout_file)["TOP"]
    assert arrays(top.references) == sorted(expected)


def device_cell(name, columns, rows, step):
    c = q.Component(name, technology=TECH)
    for i in range(columns):
        for j in range(rows):
            c.add((1, 0), q.Rectangle((i * step, j * step), (i * step + 2, j * step + 2)))
            c.add((2, 0), q.Circle(0.5, (i * step + 1, j * step + 1)))
    return c


def test_repeated_geometry_shares_one_synthetic_cell(layout_file):
    a = device_cell("A", 10, 10, 5)
    b = device_cell("B", 4, 1, 5)
    c = device_cell("C", 2, 2, 5)
    top = q.Component("TOP", technology=TECH)
    for child in (a, b, c):
        top.add(q.Reference(child))
    q.write_layout(layout_file, top)
    cells = load_compact(layout_file)
    synthetic = [name for name in cells if name.startswith("_QUARVANE_COMPACT_")]
    assert len(synthetic) == 1 and len(synthetic[0]) == len("_QUARVANE_COMPACT_") + 16
    shared = cells[synthetic[0]]
    assert sorted(shared.structures) == [(1, 0), (2, 0)]
    assert all(len(v) == 1 for v in shared.structures.values())
    for name, repetition in (("A", (10, 10)), ("B", (4, 1)), ("C", (2, 2))):
        (reference,) = cells[name].references
        assert reference.component is shared
        assert (reference.columns, reference.rows) == repetition
        assert not cells[name].structures
    # Names depend only on the shapes: a second load gives the same ones.
    assert sorted(load_compact(layout_file)) == sorted(cells)


def test_compact_and_direct_imports_hold_the_same_geometry(layout_file):
    a = device_cell("A", 6, 3, 4)
    a.add((1, 0), q.Rectangle((100, 100), (101, 105)))
    q.write_layout(layout_file, a)
    direct = q.load_layout(layout_file, technology=TECH, compact=False)["A"]
    compact = load_compact(layout_file)["A"]
    (reference,) = compact.references
    copies = reference.columns * reference.rows
    shared = reference.component
    assert (reference.columns, reference.rows) == (6, 3)
    assert sum(len(v) for v in shared.structures.values()) * copies + len(compact.structures[(1, 0)]) == sum(
        len(v) for v in direct.structures.values())
    assert compact.structures[(1, 0)] == [s for s in direct.structures[(1, 0)] if "center=(100.5, 102.5)" in repr(s)]
    assert tuple(reference.origin) == (0, 0) and tuple(reference.spacing) == (4, 4)


def test_spilled_origins_are_recovered_and_leave_no_file():
    # More origins than the builder keeps in memory: they spill, are sorted on temporary files
    # and come back as the same arrays as in memory.
    unit = q.Component("UNIT", technology=TECH)
    unit.add((1, 0), q.Rectangle((0, 0), (1, 1)))
    # Written as single placements, so that the importer has to find the array again.
    grid = q.Component("GRID", technology=TECH)
    for i in range(300):
        for j in range(300):
            grid.add(q.Reference(unit, (2 * i, 3 * j)))
    row = q.Component("ROW", technology=TECH)
    for i in range(7):
        row.add((2, 0), q.Rectangle((i * 4, 0), (i * 4 + 1, 2)))
    top = q.Component("TOP", technology=TECH)
    top.add(q.Reference(grid))
    top.add(q.Reference(row, (0, -10)))
    with tempfile.TemporaryDirectory(prefix="quarvane_compact_") as folder:
        path = os.path.join(folder, "big.gds")
        q.write_layout(path, top)
        spill = os.path.join(folder, "spill")
        os.mkdir(spill)
        cells = q.load_layout(path, technology=TECH, compact=True, temp_dir=spill)
        assert os.listdir(spill) == []
        direct = q.load_layout(path, technology=TECH, compact=False)
        assert len(direct["GRID"].references) == 90000
    assert arrays(cells["GRID"].references) == [(300, 300, (2, 3), (0, 0))]
    (reference,) = cells["ROW"].references
    assert (reference.columns, reference.rows, tuple(reference.spacing)) == (7, 1, (4, 0))


# One OASIS CIRCLE repeated on a lattice, loaded in a child process that reports the synthetic
# cells, the arrays and how far its peak resident memory grew during the load.
ONE_GROUP_LOAD = """
import resource, sys
import quarvane as q
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
cells = q.load_layout(sys.argv[1], technology=q.basic_technology(), compact=True, temp_dir=sys.argv[2])
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
synthetic = sorted(c.structure_count() for n, c in cells.items() if n.startswith("_QUARVANE_COMPACT_"))
arrays = [(r.columns, r.rows) for r in cells["A"].references]
print(synthetic, arrays, cells["A"].structure_count(), grown // 1024)
"""


def test_one_group_of_more_origins_than_a_sort_run_stays_one_array():
    # 2049 x 2048 circles: more origins of one group than fit one sort run, recovered whole
    # (one circle placed 2049 x 2048 times) with memory bounded by the sort's runs.
    def uint(value):
        out = bytearray()
        while True:
            out.append((value & 0x7F) | (0x80 if value > 0x7F else 0))
            value >>= 7
            if not value:
                return bytes(out)

    start = b"%SEMI-OASIS\r\n" + uint(1) + uint(3) + b"1.0" + uint(0) + uint(1000) + uint(1)
    cell = uint(14) + uint(1) + b"A"
    # CIRCLE with layer, datatype, radius, x, y and a repetition of 2049 x 2048 at (20, 30).
    circle = uint(27) + bytes([0x3F]) + uint(1) + uint(0) + uint(5) + uint(0) + uint(0)
    circle += uint(1) + uint(2049 - 2) + uint(2048 - 2) + uint(20) + uint(30)
    end = uint(2) + b"".join(uint(0) + uint(0) for _ in range(6))
    end += uint(256 - len(end) - 3) + bytes(256 - len(end) - 3) + uint(0)
    with tempfile.TemporaryDirectory(prefix="quarvane_compact_") as folder:
        path = os.path.join(folder, "circles.oas")
        with open(path, "wb") as f:
            f.write(start + cell + circle + end)
        spill = os.path.join(folder, "spill")
        os.mkdir(spill)
        result = subprocess.run([sys.executable, "-c", ONE_GROUP_LOAD, path, spill], capture_output=True, text=True,
                                timeout=600)
        assert result.returncode == 0, result.stderr
        assert os.listdir(spill) == []
    assert result.stdout.startswith("[1] [(2049, 2048)] 0 "), result.stdout
    assert int(result.stdout.split()[-1]) < 64, result.stdout
