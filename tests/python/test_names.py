"""Names and texts that are not UTF-8: a file may hold any bytes in a cell name or a label. The
Python face shows them with each bad byte replaced by U+FFFD (as bytes.decode(errors="replace")
does), the same text everywhere; the objects keep the bytes as read, so that writes store them
unchanged."""
import copy
import os

import pytest

import quarvane as q
from quarvane.extension import _ViewportScene, _export, _import
from gds_bytes import boundary, cell, label, library, rec, sref, text

TECH = q.basic_technology()

CELL = b"C\xff"
LABEL = b"lab\xff"
SHOWN_CELL = CELL.decode(errors="replace")
SHOWN_LABEL = LABEL.decode(errors="replace")


@pytest.fixture
def gds(tmp_path):
    path = str(tmp_path / "names.gds")
    with open(path, "wb") as f:
        f.write(library(cell(CELL, boundary(1, 0, 0, 100, 0, 100, 100, 0, 0), label(1, LABEL, 0, 0))))
    return path


def only(components):
    (component,) = components
    return component


def first_label(component):
    return component.labels[(1, 0)][0]


def written_gds(component, path):
    q.write_layout(path, component)
    with open(path, "rb") as f:
        return f.read()


def stores_raw_names(data):
    return rec(6, 6, text(CELL)) in data and rec(25, 6, text(LABEL)) in data


def test_loaded_names_read_as_their_keys(gds):
    loaded = q.load_layout(gds, technology=TECH)
    assert list(loaded) == [SHOWN_CELL]
    component = loaded[SHOWN_CELL]
    shown = first_label(component)
    assert component.name == SHOWN_CELL
    assert shown.text == SHOWN_LABEL
    for made in (component.copy(), copy.copy(component), copy.deepcopy(component)):
        assert made.name == SHOWN_CELL
        assert first_label(made).text == SHOWN_LABEL
    for made in (shown.copy(), copy.copy(shown), copy.deepcopy(shown)):
        assert made.text == SHOWN_LABEL
    assert SHOWN_CELL in str(component) and SHOWN_CELL in repr(component)
    assert SHOWN_LABEL in str(shown) and SHOWN_LABEL in repr(shown)


def test_the_viewer_shows_the_same_texts(gds):
    component = only(q.load_layout(gds, technology=TECH).values())
    for scene in (_ViewportScene.open(gds, technology=TECH, cache_dir=""), _ViewportScene.from_component(component)):
        assert [c["name"] for c in scene.cells()] == [component.name]
        assert [l["text"] for l in scene.labels()] == [first_label(component).text]


def qlf_round_trip(component, folder):
    path = os.path.join(folder, "names.qlf")
    q.write_qlf(path, component)
    return only(q.load_qlf(path)["components"])


def store_round_trip(component, folder):
    objects, data = _export(component)
    return only([o for o in _import(byte_repr=data)[0] if isinstance(o, q.Component)])


@pytest.mark.parametrize("round_trip", [lambda c, folder: c, qlf_round_trip, store_round_trip],
                         ids=["as loaded", "native file", "store"])
def test_reading_the_texts_keeps_the_bytes_a_write_stores(gds, tmp_path, round_trip):
    component = round_trip(only(q.load_layout(gds, technology=TECH).values()), str(tmp_path))
    assert component.name == SHOWN_CELL and first_label(component).text == SHOWN_LABEL
    assert stores_raw_names(written_gds(component, str(tmp_path / "again.gds")))
    reloaded = q.load_layout(str(tmp_path / "again.gds"), technology=TECH)
    assert list(reloaded) == [SHOWN_CELL]


def test_assigning_the_shown_text_stores_that_text(gds, tmp_path):
    component = only(q.load_layout(gds, technology=TECH).values())
    shown = first_label(component)
    component.name = component.name
    shown.text = shown.text
    data = written_gds(component, str(tmp_path / "assigned.gds"))
    assert rec(6, 6, text(SHOWN_CELL)) in data and rec(25, 6, text(SHOWN_LABEL)) in data
    assert not stores_raw_names(data)


def test_port_and_terminal_names_of_a_native_file_key_their_dicts(tmp_path):
    component = q.Component("QQ", technology=TECH)
    component.add_port(q.Port((0, 0), 0, TECH.ports["Strip"]), "PZ")
    component.add_terminal(q.Terminal((5, 0), q.Rectangle((0, 0), (1, 1))), "TZ")
    path = str(tmp_path / "ports.qlf")
    q.write_qlf(path, component)
    with open(path, "rb") as f:
        data = f.read()
    assert data.count(b"PZ") == 1 and data.count(b"TZ") == 1
    with open(path, "wb") as f:
        f.write(data.replace(b"PZ", b"P\xff").replace(b"TZ", b"T\xff"))
    loaded = only(q.load_qlf(path)["components"])
    assert list(loaded.ports) == ["P\ufffd"]
    assert list(loaded.terminals) == ["T\ufffd"]
    placed = q.Reference(loaded)
    assert list(placed.get_ports()) == ["P\ufffd"]


@pytest.mark.parametrize("names, keys", [
    # Two names that show alike: the one of least bytes shows as the others do, the rest escaped.
    ([b"C\xff", b"C\xfe"], {"C\ufffd": b"C\xfe", "C\\xff": b"C\xff"}),
    # A name that is the shown text itself keeps it.
    ([b"C\xff", "C\ufffd".encode()], {"C\ufffd": "C\ufffd".encode(), "C\\xff": b"C\xff"}),
    # Shown alike by no other name: no escape.
    ([b"C\xff", b"D\xff"], {"C\ufffd": b"C\xff", "D\ufffd": b"D\xff"}),
    # An escaped key that is another cell's name: the first free suffix.
    ([b"C\xff", b"C\xfe", b"C\\xff"], {"C\ufffd": b"C\xfe", "C\\xff": b"C\\xff", "C\\xff_1": b"C\xff"}),
    ([b"C\xff", b"C\xfe", b"C\\xff", b"C\\xff_1"],
     {"C\ufffd": b"C\xfe", "C\\xff": b"C\\xff", "C\\xff_1": b"C\\xff_1", "C\\xff_2": b"C\xff"}),
    # The shown text and the escaped form both taken by names of the file.
    ([b"C\xff", "C\ufffd".encode(), b"C\\xff"],
     {"C\ufffd": "C\ufffd".encode(), "C\\xff": b"C\\xff", "C\\xff_1": b"C\xff"}),
    # Two groups that show alike in pairs, one escape taken by a name of the file.
    ([b"\xff", b"\xfe", b"\\xff", b"\\xff_1\xff", b"\\xff_1\xfe"],
     {"\ufffd": b"\xfe", "\\xff": b"\\xff", "\\xff_1": b"\xff", "\\xff_1\ufffd": b"\\xff_1\xfe",
      "\\xff_1\\xff": b"\\xff_1\xff"}),
])
def test_names_that_show_alike_all_load(tmp_path, names, keys):
    path = str(tmp_path / "alike.gds")
    with open(path, "wb") as f:
        f.write(library(*(cell(n, boundary(1, 0, 0, 100, 0, 100, 100 + k, 0, 0)) for k, n in enumerate(names))))
    loaded = q.load_layout(path, technology=TECH)
    assert sorted(loaded) == sorted(keys)
    for key, raw in keys.items():
        # Each key leads to the cell of those bytes: its own box, its name written back as read.
        height = 100 + names.index(raw)
        assert loaded[key].name == raw.decode(errors="replace")
        (box,) = loaded[key].structures[(1, 0)]
        assert box.bounds()[1][1] == pytest.approx(height / 1000)
        assert rec(6, 6, text(raw)) in written_gds(loaded[key], str(tmp_path / "back.gds"))
        # The key chooses that cell alone in a load of chosen cells.
        # The key chooses that cell alone in a load of chosen cells, under the same key.
        chosen = q.load_layout(path, technology=TECH, cell_names=[key])
        assert list(chosen) == [key]
        (box,) = chosen[key].structures[(1, 0)]
        assert box.bounds()[1][1] == pytest.approx(height / 1000)
        # The viewer opens that cell as top cell by the key.
        scene = _ViewportScene.open(path, technology=TECH, top_cell=key, cache_dir="")
        assert scene.metadata()["bounds"][1][1] == pytest.approx(height / 1000)


def test_a_shown_name_chooses_its_cell_and_what_it_places(tmp_path):
    path = str(tmp_path / "placed.gds")
    with open(path, "wb") as f:
        f.write(library(cell(CELL, boundary(1, 0, 0, 100, 0, 100, 100, 0, 0)),
                        cell(b"TOP\xff", sref(CELL, 0, 0)), cell(b"OTHER", sref(CELL, 0, 0))))
    loaded = q.load_layout(path, technology=TECH, cell_names=["TOP\ufffd"])
    assert sorted(loaded) == sorted(["TOP\ufffd", SHOWN_CELL])
    (placed,) = loaded["TOP\ufffd"].references
    assert placed.component is loaded[SHOWN_CELL]
    # A text that no name shows as chooses nothing, as a missing name does.
    assert q.load_layout(path, technology=TECH, cell_names=["TOP\\xfe"]) == {}


def test_every_cell_of_names_that_collide_has_its_own_key(tmp_path):
    # Names made of pieces that show alike, escape alike or carry the suffixes keys take.
    pieces = [b"C", b"\xff", b"\xfe", b"\\xff", b"\\xfe", b"_1", "\ufffd".encode()]
    names = sorted({a + b + c for a in pieces[:3] for b in pieces for c in pieces[1:]})
    path = str(tmp_path / "family.gds")
    with open(path, "wb") as f:
        f.write(library(*(cell(n, boundary(1, 0, 0, 100, 0, 100, 100 + k, 0, 0)) for k, n in enumerate(names))))
    loaded = q.load_layout(path, technology=TECH)
    assert len(loaded) == len(names)
    heights = {}
    for key, component in loaded.items():
        (box,) = component.structures[(1, 0)]
        heights[key] = round(box.bounds()[1][1] * 1000)
        # A name that is UTF-8 is its own key; the others show as their key's cell name shows.
        assert component.name == names[heights[key] - 100].decode(errors="replace")
        if key.encode() in names:
            assert names.index(key.encode()) == heights[key] - 100
    assert sorted(heights.values()) == [100 + k for k in range(len(names))]
    chosen = list(loaded)[::17]
    again = q.load_layout(path, technology=TECH, cell_names=chosen)
    assert sorted(again) == sorted(chosen)
    for key in chosen:
        (box,) = again[key].structures[(1, 0)]
        assert round(box.bounds()[1][1] * 1000) == heights[key]
