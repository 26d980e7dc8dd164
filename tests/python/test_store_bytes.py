"""Names and texts that are not UTF-8 through the object store's JSON, as through its MessagePack:
the bytes come back as they were. JSON text cannot hold them; each such byte is written as a
lone surrogate escape (\\udc80 to \\udcff), which no text has and no document written before holds,
and the reader turns it back into the byte. Texts that merely look like the escape, the mark the
reader uses for it, or a real surrogate pair read as themselves."""
import json

import pytest

import quarvane as q
from quarvane.extension import _export, _import
from gds_bytes import boundary, cell, label, library, rec, sref, text

TECH = q.basic_technology()
SQUARE = boundary(1, 0, 0, 100, 0, 100, 100, 0, 0)
NAME, STRING = 6, 25  # GDSII STRNAME and STRING records
ASCII_STRING = 6


@pytest.fixture
def top(tmp_path):
    """TOP placing C\\xff (label lab\\xff), C\\xfe and \\xff, loaded from a GDSII file."""
    path = str(tmp_path / "names.gds")
    with open(path, "wb") as f:
        f.write(library(cell(b"C\xff", SQUARE, label(1, b"lab\xff", 0, 0)), cell(b"C\xfe", SQUARE),
                        cell(b"\xff", SQUARE), cell(b"TOP", sref(b"C\xff", 0, 0), sref(b"C\xfe", 0, 0),
                                                     sref(b"\xff", 0, 0))))
    return q.load_layout(path, technology=TECH)["TOP"]


def round_trip(component, use_json):
    _, data = _export(component, use_json=use_json)
    loaded = [o for o in _import(byte_repr=data, use_json=use_json)[0] if isinstance(o, q.Component)]
    return data, loaded[0]


def written_gds(component, path):
    q.write_layout(path, component)
    with open(path, "rb") as f:
        data = f.read()
    return data


@pytest.mark.parametrize("use_json", [True, False], ids=["json", "msgpack"])
def test_names_and_texts_keep_their_bytes(top, tmp_path, use_json):
    data, back = round_trip(top, use_json)
    written = written_gds(back, str(tmp_path / "again.gds"))
    for name in (b"C\xff", b"C\xfe", b"\xff", b"TOP"):
        assert rec(NAME, ASCII_STRING, text(name)) in written, name
    assert rec(STRING, ASCII_STRING, text(b"lab\xff")) in written
    assert back == top
    if use_json:
        assert data.count(b"\\udcff") == 3 and data.count(b"\\udcfe") == 1
        assert b"\xff" not in data and b"\xfe" not in data
        # Python's own JSON reader sees the escapes as the surrogates its "surrogateescape" makes
        # of the bytes.
        texts = set()
        gather_strings(json.loads(data), texts)
        stored = {t.encode("utf-8", "surrogateescape") for t in texts}
        assert {b"C\xff", b"C\xfe", b"\xff", b"lab\xff", b"TOP"} <= stored


def gather_strings(value, out):
    if isinstance(value, str):
        out.add(value)
    elif isinstance(value, dict):
        for key, item in value.items():
            out.add(key)
            gather_strings(item, out)
    elif isinstance(value, list):
        for item in value:
            gather_strings(item, out)


def renamed(data, old, new):
    assert data.count(old) == 1
    return data.replace(old, new)


# Texts next to the escaped bytes that must read as written: a name that looks like the escape
# (its backslash escaped), one holding the reader's first mark character and hex digits, and a
# real surrogate pair (hand-written JSON: the writer puts non-ASCII text as it is).
@pytest.mark.parametrize("stored,expected", [
    (b'"\\\\udcff"', "\\udcff"),
    ('"\ue000ff"'.encode(), "\ue000ff"),
    (b'"\\ue000ff"', "\ue000ff"),
    (b'"\\ud83d\\ude00\\udcff"', "\U0001f600\ufffd"),
    (b'"A\\u00ff"', "A\u00ff"),
])
def test_other_texts_read_as_themselves(top, stored, expected):
    (cell_reference,) = [r for r in top.references if r.component.name == "\ufffd"]
    cell_reference.component.name = "PLAIN"
    _, data = _export(top, use_json=True)
    data = renamed(data, b'"PLAIN"', stored)
    back = [o for o in _import(byte_repr=data, use_json=True)[0] if isinstance(o, q.Component)][0]
    names = sorted(r.component.name for r in back.references)
    assert names == sorted(["C\ufffd", "C\ufffd", expected])


def test_documents_without_escapes_read_as_before(top):
    # A document of the earlier writer: the stray bytes were dropped, so the names lost them.
    _, data = _export(top, use_json=True)
    data = data.replace(b"\\udcff", b"").replace(b"\\udcfe", b"")
    back = [o for o in _import(byte_repr=data, use_json=True)[0] if isinstance(o, q.Component)][0]
    assert sorted(r.component.name for r in back.references) == ["", "C", "C"]


@pytest.mark.parametrize("escape", [b"\\udc41", b"\\ud800", b"\\udcff\\ude00"])
def test_other_lone_surrogates_are_refused_as_before(top, escape):
    _, data = _export(top, use_json=True)
    data = data.replace(b'"TOP"', b'"T' + escape + b'"', 1)
    with pytest.raises(RuntimeError):
        _import(byte_repr=data, use_json=True)
