"""What the GDSII and OASIS writers make of arrays, rotations and centre lines: every copy of an
array within half a grid step of its true place after one write and on the grid when read back,
huge rotations reduced the same way by the views and both writers, and paths of width 0 kept."""
import math
import warnings

import pytest

import quarvane as qv
from gds_bytes import cell, library, path, sref

GRID = 0.001  # the default grid, in um
FORMATS = [".gds", ".oas"]


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


@pytest.fixture
def leaf(tech):
    c = qv.Component("A", tech)
    c.add((1, 0), qv.Rectangle((0, 0), (0.01, 0.01)))
    return c


def instance_origins(component):
    out = []
    for reference in component.references:
        for i in range(reference.columns * reference.rows):
            out.append(tuple(reference.get_repetition(i).origin.tolist()))
    return sorted(out)


def write_read(tmp_path, component, suffix, name):
    target = str(tmp_path / (name + suffix))
    qv.write_layout(target, component)
    return load(target, component.technology)[component.name]


def load(target, technology):
    # With a technology of its own, so no load leaves a default technology in the configuration.
    return qv.load_layout(str(target), technology=technology)


# (columns, rows, spacing, origin): steps off the 1 nm grid along either axis, one on it.
ARRAYS = [
    (1, 1000, (0, 0.03125), (0, 0)),
    (3, 1, (1.0005, 0), (0, 0)),
    (4, 3, (0.0333, -0.0104), (0.0004, 0.0006)),
    (5, 2, (1.001, 2.0), (0.5, 0.25)),
]


@pytest.mark.parametrize("suffix", FORMATS)
@pytest.mark.parametrize("columns,rows,spacing,origin", ARRAYS)
def test_array_copies_stay_within_half_a_grid_step(tmp_path, tech, leaf, suffix, columns, rows, spacing, origin):
    top = qv.Component("T", tech)
    top.add(qv.Reference(leaf, origin, columns=columns, rows=rows, spacing=spacing))
    once = write_read(tmp_path, top, suffix, "once")
    got = instance_origins(once)
    true = sorted((origin[0] + i * spacing[0], origin[1] + j * spacing[1]) for j in range(rows) for i in range(columns))
    assert len(got) == len(true)
    # Sorted the same way, since no copy moves past a neighbour by half a grid step.
    for (x, y), (tx, ty) in zip(got, true):
        assert abs(x - tx) <= GRID / 2 + 1e-9 and abs(y - ty) <= GRID / 2 + 1e-9
        assert abs(x / GRID - round(x / GRID)) < 1e-6 and abs(y / GRID - round(y / GRID)) < 1e-6
    # A second write changes nothing.
    assert instance_origins(write_read(tmp_path, once, suffix, "twice")) == got


@pytest.mark.parametrize("suffix", FORMATS)
def test_arrays_on_the_grid_stay_arrays(tmp_path, tech, leaf, suffix):
    top = qv.Component("T", tech)
    top.add(qv.Reference(leaf, (0, 0), columns=3, rows=2, spacing=(1.001, 2)))
    back = write_read(tmp_path, top, suffix, "grid")
    assert [(r.columns, r.rows) for r in back.references] == [(3, 2)]


# Rotations whose double value is a whole multiple of 90 although the angle modulo 360 is not.
HUGE_ROTATIONS = [5.22906e30, -5.22906e30, 1.1e75, 1.2345e25]


@pytest.mark.parametrize("rotation", HUGE_ROTATIONS)
def test_huge_rotations_are_reduced_on_every_road(tmp_path, tech, leaf, rotation):
    reduced = math.fmod(rotation, 360)
    assert reduced % 90 != 0

    def placed(angle):
        top = qv.Component("T", tech)
        top.add(qv.Reference(leaf, (1, 2), rotation=angle))
        return top

    huge, small = placed(rotation), placed(reduced)
    assert huge.references[0].rotation == rotation
    assert [b.tolist() for b in huge.bounds()] == [b.tolist() for b in small.bounds()]
    assert huge.get_structures() == small.get_structures()
    assert huge.references[0] == small.references[0]
    flat = placed(rotation).flatten()
    assert flat.structures == small.get_structures()
    for suffix in FORMATS:
        back = write_read(tmp_path, huge, suffix, "rotated")
        assert math.isclose(back.references[0].rotation, reduced, abs_tol=1e-9), suffix


def test_huge_gdsii_angle_reads_and_places_as_its_remainder(tmp_path, tech):
    source = tmp_path / "angle.gds"
    source.write_bytes(library(cell("A", path(1, 10, 0, 0, 0, 1000, 0)), cell("T", sref("A", 0, 0, angle=2.0**100))))
    top = load(source, tech)["T"]
    reduced = math.fmod(2.0**100, 360)
    expected = qv.Component("E", tech)
    expected.add(qv.Reference(top.references[0].component, rotation=reduced))
    assert [b.tolist() for b in top.bounds()] == [b.tolist() for b in expected.bounds()]


@pytest.mark.parametrize("suffix", FORMATS)
@pytest.mark.parametrize("paths_to_polygons", [True, False])
def test_paths_of_width_zero_are_written(tmp_path, tech, suffix, paths_to_polygons):
    source = tmp_path / "centre.gds"
    source.write_bytes(library(cell("C", path(1, 0, 0, 0, 0, 1000, 0, 1000, 500))))
    loaded = load(source, tech)["C"]
    made = qv.Component("M", tech)
    made.add((2, 0), qv.Path((0, 0), 0).segment((5, 0)))
    made.add((2, 0), qv.Path((0, 1), 0).segment((5, 1)).segment((5, 4)))
    for component in (loaded, made):
        target = str(tmp_path / (component.name + suffix))
        qv.write_layout(target, component, paths_to_polygons=paths_to_polygons)
        back = load(target, tech)[component.name]
        assert back.structures == component.structures
    # Caps and curves of a centre line cover nothing: it is still written, as its centre line.
    curved = qv.Component("K", tech)
    curved.add((3, 0), qv.Path((0, 0), 0, caps=("round", 0)).segment((2, 0)), qv.Path((0, 5), 0).arc(0, 90, 10))
    target = str(tmp_path / ("K" + suffix))
    qv.write_layout(target, curved, paths_to_polygons=paths_to_polygons)
    back = load(target, tech)["K"].structures[(3, 0)]
    assert len(back) == 2 and all(isinstance(s, qv.Path) for s in back)
    for written, made_path in zip(back, curved.structures[(3, 0)]):
        assert written.bounds()[0].tolist() == pytest.approx(made_path.bounds()[0].tolist(), abs=GRID)
        assert written.bounds()[1].tolist() == pytest.approx(made_path.bounds()[1].tolist(), abs=GRID)
