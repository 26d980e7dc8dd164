import os
import struct

import numpy as np
import pytest

import quarvane as q


# Components and loads use one technology of their own, so that no test leaves a default
# technology behind in the configuration.
TECH = q.basic_technology()


def Component(name=""):
    return q.Component(name, technology=TECH)


def load(name, **kwargs):
    kwargs.setdefault("technology", TECH)
    return q.load_layout(name, **kwargs)


def records(data):
    """(type, payload) of every record of a GDSII file."""
    out = []
    i = 0
    while i + 4 <= len(data):
        length, rtype, _ = struct.unpack(">HBB", data[i:i + 4])
        out.append((rtype, data[i + 4:i + length]))
        if rtype == 4:
            break
        i += length
    return out


def types(data):
    return [t for t, _ in records(data)]


def square(x=0, y=0, size=10):
    return q.Rectangle((x, y), (x + size, y + size))


def write_and_read(tmp_path, *components, **kwargs):
    name = str(tmp_path / "out.gds")
    q.write_layout(name, *components, **kwargs)
    return name, load(name)


def test_empty_library_has_only_the_frame(tmp_path):
    name = str(tmp_path / "empty.gds")
    assert q.write_layout(name) is None
    data = open(name, "rb").read()
    assert types(data) == [0, 1, 2, 3, 4]
    units = dict(records(data))[3]
    assert units == bytes.fromhex("3E4189374BC6A7F0") + bytes.fromhex("3944B82FA09B5A53")


def test_round_trip_of_a_hierarchy(tmp_path):
    child = Component("CHILD")
    child.add((1, 0), square(), q.Polygon([(0, 0), (30, 0), (10, 20)]))
    child.add((2, 3), q.Label("tag", (1, 2), anchor="SE"))
    top = Component("TOP")
    top.add(q.Reference(child, (100, 0), rotation=90, x_reflection=True))
    top.add(q.Reference(child, (0, 0), columns=3, rows=2, spacing=(40, 50)))
    top.add(q.Reference(child, (0, 500), rotation=45, columns=2, rows=2, spacing=(40, 50)))
    name, loaded = write_and_read(tmp_path, top)
    assert set(loaded) == {"TOP", "CHILD"}
    refs = loaded["TOP"].references
    # The 45-degree array is spelled out as four single references.
    assert len(refs) == 1 + 1 + 4
    assert (refs[1].columns, refs[1].rows) == (3, 2) and tuple(refs[1].spacing) == pytest.approx((40, 50))
    assert refs[0].rotation == 90 and refs[0].x_reflection
    assert sorted(tuple(round(v, 9) for v in r.origin) for r in refs[2:]) == sorted(
        [(0, 500), (40, 500), (0, 550), (40, 550)])
    child_back = loaded["CHILD"]
    assert len(child_back.structures[(1, 0)]) == 2
    (lab,) = child_back.labels[(2, 3)]
    assert lab.text == "tag" and lab.anchor == "SE" and tuple(lab.origin) == (1, 2)
    # The user's components keep their names.
    assert child.name == "CHILD" and top.name == "TOP"


def test_arrays_at_quarter_turns_swap_columns_and_rows(tmp_path):
    child = Component("C")
    child.add((1, 0), square())
    top = Component("T")
    top.add(q.Reference(child, (0, 0), rotation=90, columns=3, rows=2, spacing=(40, 50)))
    name = str(tmp_path / "a.gds")
    q.write_layout(name, top)
    recs = records(open(name, "rb").read())
    colrow = [p for t, p in recs if t == 19]
    assert colrow == [struct.pack(">HH", 2, 3)]
    xy = [p for t, p in recs if t == 16 and len(p) == 24][0]
    assert struct.unpack(">6i", xy) == (0, 0, 0, 100000, 120000, 0)


def test_fracturing_and_holes(tmp_path):
    angles = np.linspace(0, 2 * np.pi, 1000, endpoint=False)
    many = q.Polygon(np.column_stack((100 + 50 * np.cos(angles), 50 * np.sin(angles) ** 3)))
    holed = q.Polygon([(0, 0), (30, 0), (30, 30), (0, 30)], holes=[[(10, 10), (20, 10), (20, 20), (10, 20)]])
    c = Component("F")
    c.add((1, 0), many)
    c.add((2, 0), holed)
    name = str(tmp_path / "f.gds")
    q.write_layout(name, c, fracture_limit=4)
    data = open(name, "rb").read()
    boundaries = types(data).count(8)
    assert boundaries > 2  # the holed polygon is never one contour
    q.write_layout(name, c, fracture_limit=8)
    triangles = types(open(name, "rb").read()).count(8)
    assert triangles > boundaries
    loaded = load(name)["F"]
    area = sum(s.area() for s in loaded.structures[(2, 0)])
    assert area == pytest.approx(800, rel=1e-9)


def test_argument_errors(tmp_path):
    name = str(tmp_path / "x.gds")
    c = Component("C")
    with pytest.raises(TypeError, match="missing required argument 'filename'"):
        q.write_layout()
    with pytest.raises(TypeError, match=r"Argument in positin 3 is not an instance of 'Component'\."):
        q.write_layout(name, c, 5)
    with pytest.raises(TypeError, match="'library_properties' must be a Properties instance."):
        q.write_layout(name, library_properties=3)
    with pytest.raises(TypeError, match="'pre_export_function' must be callable."):
        q.write_layout(name, pre_export_function=3)
    with pytest.raises(OverflowError):
        q.write_layout(name, compression_level=300)
    q.write_layout(name, compression_level=12)
    with pytest.raises(RuntimeError, match="OASIS compression level must be between 0 and 9"):
        q.write_layout(str(tmp_path / "x.oas"), c, compression_level=12)


def test_library_name_and_pre_export(tmp_path):
    child = Component("C")
    child.add((1, 0), square())
    top = Component("T")
    top.add(q.Reference(child))
    seen = []

    def rename(component):
        seen.append(component)
        component.name = "X_" + component.name

    name = str(tmp_path / "n.gds")
    q.write_layout(name, top, library_name="TOP", pre_export_function=rename)
    assert [c.name for c in seen] == ["X_T", "X_C"]
    assert all(c is not top and c is not child for c in seen)
    assert top.name == "T" and child.name == "C"
    recs = records(open(name, "rb").read())
    assert [p for t, p in recs if t == 2] == [b"TOP\0"]
    assert sorted(load(name)) == ["X_C", "X_T"]

    def boom(component):
        raise ValueError("stop")

    other = str(tmp_path / "never.gds")
    with pytest.raises(ValueError, match="stop"):
        q.write_layout(other, top, pre_export_function=boom)
    assert not os.path.exists(other)


EXPORTS = {
    "write_layout gds": lambda path, top, f: q.write_layout(str(path) + ".gds", top, pre_export_function=f),
    "write_layout oas": lambda path, top, f: q.write_layout(str(path) + ".oas", top, pre_export_function=f),
    "write_gds": lambda path, top, f: top.write_gds(str(path) + ".gds", pre_export_function=f),
    "write_oas": lambda path, top, f: top.write_oas(str(path) + ".oas", pre_export_function=f),
}

# Run in a child with its memory bounded: followed without end, the growth ran until the system
# ran out of memory.
GROWING_CHILD = """
import os, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
sys.path.insert(0, {tests!r})
import test_layout_write as t
calls = []

def grow(component):
    calls.append(component.name)
    component.add(t.q.Reference(t.Component("G%d" % len(calls))))

top = t.Component("T")
try:
    t.EXPORTS[{export!r}](os.path.join({folder!r}, "deep"), top, grow)
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
print(len(calls), len(top.references), sorted(os.listdir({folder!r})))
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer needs its own address space")
@pytest.mark.parametrize("export", EXPORTS)
def test_a_pre_export_function_that_grows_the_hierarchy_is_stopped(tmp_path, export):
    """A callback that places a new component in every copy it is given used to be followed a
    million levels deep, until memory ran out."""
    import subprocess
    import sys
    folder = tmp_path / "out"
    folder.mkdir()
    script = GROWING_CHILD.format(tests=os.path.dirname(__file__), export=export, folder=str(folder))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == [
        "RuntimeError: Component hierarchy nested deeper than 512 levels in export.", "512 0 []"]

    # A chain of the same depth that the callback only looks at is written whole.
    chain = [Component("L0")]
    chain[0].add((1, 0), square())
    for i in range(1, 511):
        chain.append(Component("L%d" % i))
        chain[-1].add(q.Reference(chain[-2]))
    seen = []
    EXPORTS[export](tmp_path / "chain", chain[-1], seen.append)
    assert len(seen) == 511


def test_clashing_names_are_renamed_in_the_file_only(tmp_path):
    a = Component("X")
    a.add((1, 0), square())
    b = Component("X")
    b.add((1, 0), square(5, 5))
    top = Component("")
    top.add(q.Reference(a), q.Reference(b))
    name = str(tmp_path / "u.gds")
    with pytest.warns(RuntimeWarning) as record:
        q.write_layout(name, top)
    assert str(record[0].message) == (
        "The following components have been renamed in the layout because all names must be non-empty and "
        "unique: 'C_0', 'X_1'.")
    assert sorted(load(name)) == ["C_0", "X", "X_1"]
    assert a.name == b.name == "X" and top.name == ""


def test_a_failed_write_keeps_the_previous_file(tmp_path):
    name = str(tmp_path / "keep.gds")
    good = Component("G")
    good.add((1, 0), square())
    q.write_layout(name, good)
    before = open(name, "rb").read()
    bad = Component("B")
    bad.add((1, 0), square(0, 0, 1))
    bad.add((1, 0), q.Rectangle((0, 0), (3e6, 3e6)))
    with pytest.raises(RuntimeError, match="GDSII coordinate exceeds the 32-bit coordinate range"):
        q.write_layout(name, bad)
    assert open(name, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["keep.gds"]


def test_component_write_gds_default_names_stay_in_the_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for given, expected in [("a/b:c\\d x", "abcd x.gds"), ("../../evil", "....evil.gds"), ("", "component.gds"),
                            ("\u00e9\u00e8", "component.gds")]:
        c = Component(given)
        c.add((1, 0), square())
        assert c.write_gds() is c
        assert os.path.exists(tmp_path / expected), given
    c = Component("named")
    c.write_gds(str(tmp_path / "given.gds"), fracture_limit=8)
    assert list(load(str(tmp_path / "given.gds"))) == ["named"]
    recs = records(open(tmp_path / "given.gds", "rb").read())
    assert [p for t, p in recs if t == 2] == [b"named\0"]
    with pytest.raises(TypeError, match="'pre_export_function' must be callable."):
        c.write_gds(pre_export_function=1)


def test_set_unique_names():
    a1, a2, a3 = Component("A"), Component("A"), Component("A")
    assert q.set_unique_names(a1, a2) == [a2]
    assert a2.name == "A_1"
    assert q.set_unique_names(iter([a1, a2, a3])) == [a3] and a3.name == "A_2"
    assert q.set_unique_names(a1, a1) == []
    unnamed = [Component() for _ in range(3)]
    assert q.set_unique_names(*unnamed) == unnamed
    assert [c.name for c in unnamed] == ["C_0", "C_1", "C_2"]
    late = Component("C_0")
    first = Component()
    q.set_unique_names(first, late)
    assert (first.name, late.name) == ("C_0", "C_0_1")
    parent = Component("A")
    child = Component("A")
    parent.add(q.Reference(child))
    assert q.set_unique_names(parent) == [child] and child.name == "A_1"
    with pytest.raises(TypeError, match="Argument 0 is not a 'Component' instance."):
        q.set_unique_names(3)
    with pytest.raises(TypeError, match="Item in iterable is not a 'Component' instance."):
        q.set_unique_names(iter([a1, 3]))


@pytest.mark.parametrize(
    "caps, pathtype",
    [((0, 0), 0), ((0.5, 0.5), 2), ("round", 1), ((0.25, 0), 4)],
)
def test_paths_keep_their_ends(tmp_path, caps, pathtype):
    p = q.Path((0, 0), 2, caps=caps)
    p.segment([(10, 0)])
    c = Component("P")
    c.add((1, 0), p)
    name = str(tmp_path / "p.gds")
    q.write_layout(name, c, paths_to_polygons=False)
    recs = dict(records(open(name, "rb").read()))
    assert struct.unpack(">H", recs[33])[0] == pathtype
    assert struct.unpack(">i", recs[15])[0] == 2000
    if pathtype == 4:
        assert struct.unpack(">i", recs[48])[0] == 500 and struct.unpack(">i", recs[49])[0] == 0
    (back,) = load(name)["P"].structures[(1, 0)]
    assert isinstance(back, q.Path)
    assert np.allclose(back.spine(), [(0, 0), (10, 0)])
    assert back.caps == (("round", "round") if caps == "round" else pytest.approx(tuple(caps)))
    q.write_layout(name, c)
    assert 9 not in types(open(name, "rb").read())


@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_closed_loop_paths_keep_every_point_through_a_file(tmp_path, suffix):
    loop = q.Path((0, 0), 0.2).segment([(0, 2), (3, 2), (3, 0), (0, 0)])
    c = Component("LOOP")
    c.add((1, 0), loop)
    name = str(tmp_path / ("loop." + suffix))
    q.write_layout(name, c, paths_to_polygons=False)
    (back,) = load(name)["LOOP"].structures[(1, 0)]
    assert back.spine() == pytest.approx(np.array([[0, 0], [0, 2], [3, 2], [3, 0], [0, 0]]))
    assert back.area() == pytest.approx(loop.area())
